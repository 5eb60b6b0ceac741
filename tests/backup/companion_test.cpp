// The companion software handling against a stand-in companion ("Quilo.exe"): found by
// its name, asked to end through its event, ended when it does not, started again from
// the file it ran from, and the tool's key removed at the end.
//
// The companion sees only the stand-ins this test started: a test never ends a process it
// does not own (another test's, or a real companion on the machine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "app/linux_companion.h"
#include "app/package_identity.h"
#include "app/profile_backup_store.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/backup/trace_capture.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace {

namespace reg = platform::registry;
namespace process = platform::process;
using namespace std::chrono_literals;

constexpr char kReadyEvent[] = "QuiloStandInReady";

#ifdef _WIN32
// An ended process leaves the snapshot at once: Windows keeps no zombie in the list.
bool Zombie(pid_t) {
  return false;
}
#else
bool Zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end == std::string::npos || line.substr(end + 2, 1) == "Z";
}
#endif

class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Key::remove(reg::Hive::CurrentUser, app::RegistryKeyPath());
    ready_ = platform::NamedEvent::create(kReadyEvent);
    ASSERT_TRUE(ready_);
    log_ = std::filesystem::temp_directory_path() / "quilo-standin.log";
    std::filesystem::remove(log_);
    arvex_test::setEnvironment("QUILO_STANDIN_READY", kReadyEvent);
    arvex_test::setEnvironment("QUILO_STANDIN_LOG", arvex_test::textOf(log_));
  }
  void TearDown() override {
    for (pid_t pid : ours_) process::terminate(pid);
    for (auto& t : reapers_) t.join();
    arvex_test::unsetEnvironment("QUILO_STANDIN_READY");
    arvex_test::unsetEnvironment("QUILO_STANDIN_LOG");
    reg::Key::remove(reg::Hive::CurrentUser, app::RegistryKeyPath());
  }

  // Starts a stand-in and waits until it listens for its event.
  pid_t StartStandIn(const std::vector<std::string>& args = {}) {
    auto pid = process::start(QUILO_STANDIN_PATH, args);
    EXPECT_TRUE(pid);
    if (!pid) return 0;
    Adopt(*pid);
    return *pid;
  }
  // A stand-in of ours: reaped when it ends, ended at the end of the test.
  void Adopt(pid_t pid) {
    ours_.insert(pid);
    reapers_.emplace_back([pid] { process::wait(pid); });
    EXPECT_TRUE(ready_->wait(10s)) << "the stand-in did not start";
  }
  // The running processes as the companion handling sees them, cut down to our stand-ins.
  // A stand-in that ended is gone from the list once reaped; as our child it lingers as a
  // zombie a moment before, which a companion the tool did not start never does.
  app::LinuxCompanion::ProcessList Ours() {
    return [this] {
      std::vector<process::ProcessInfo> seen;
      for (auto& p : process::list()) {
        if (ours_.count(p.pid) && !Zombie(p.pid)) seen.push_back(p);
      }
      return seen;
    };
  }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string StandInPath() {
    return arvex_test::textOf(std::filesystem::canonical(arvex_test::pathOf(QUILO_STANDIN_PATH)));
  }
  static bool KeyExists() {
    reg::Key key;
    return reg::Key::open(reg::Hive::CurrentUser, app::RegistryKeyPath(), key) == reg::kSuccess;
  }
  static void WriteKey(const std::string& name, const std::string& value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::CurrentUser, app::RegistryKeyPath(), key), reg::kSuccess);
    ASSERT_EQ(key.writeString(name, value), reg::kSuccess);
  }

  std::unique_ptr<platform::NamedEvent> ready_;
  std::filesystem::path log_;
  std::set<pid_t> ours_;
  std::vector<std::thread> reapers_;
};

// Finding, ending and starting a companion is Linux's so far: on Windows the companion
// handling is a stand-in that finds none, and only what it still does at the end is tested
// there.
#ifndef _WIN32
TEST(CompanionProcess, FoundByItsNameOrTheNameItGoesBy) {
  struct Case {
    const char* exeName;
    const char* name;
    bool companion;
  };
  for (const Case& c : {Case{"Quilo.exe", "Quilo.exe", true}, Case{"quilo.EXE", "", true},
                        Case{"Quilo", "Quilo", true},
                        Case{"wine64-preloader", "Quilo.exe", true},  // under a loader
                        Case{"QuiloHelper.exe", "QuiloHelper.exe", false},
                        Case{"Quilo.exe.bak", "Quilo.exe.bak", false}}) {
    process::ProcessInfo p;
    p.exeName = c.exeName;
    p.name = c.name;
    EXPECT_EQ(app::IsCompanionProcess(p), c.companion) << c.exeName << " / " << c.name;
  }
}

#endif  // _WIN32

TEST_F(CompanionTest, NoCompanionRunningStopsNothingAndStartsNothing) {
  backuptest::TraceCapture trace;
  WriteKey("Other", "x");
  app::LinuxCompanion companion({}, Ours());
  companion.Stop();
  EXPECT_FALSE(companion.restart());
  EXPECT_TRUE(companion.path().empty());
  EXPECT_EQ(trace.Count("Setting Shutdown Event"), 0);
  EXPECT_EQ(trace.Count("Terminating"), 0);

  companion.RestartAndDeleteKey();
  EXPECT_FALSE(companion.started());
  EXPECT_FALSE(KeyExists());
}

#ifndef _WIN32
TEST_F(CompanionTest, CompanionThatEndsOnItsEventIsStartedAgainFromItsFile) {
  backuptest::TraceCapture trace;
  const pid_t first = StartStandIn();
  // Its own end comes well within this; the wait ends as soon as it has.
  app::LinuxCompanion companion({10s, 1s}, Ours());
  companion.Stop();
  EXPECT_TRUE(process::waitForExit(first, 0ms));
  EXPECT_NE(Log().find("shutdown " + std::to_string(first)), std::string::npos) << Log();
  EXPECT_EQ(trace.Count("Setting Shutdown Event...\n"), 1);
  EXPECT_EQ(trace.Count("Terminating"), 0) << "the termination pass finds nothing";
  EXPECT_TRUE(companion.restart());
  EXPECT_EQ(companion.path(), StandInPath());
  reg::Key key;
  std::string stored;
  ASSERT_EQ(reg::Key::open(reg::Hive::CurrentUser, app::RegistryKeyPath(), key), reg::kSuccess);
  ASSERT_EQ(key.readString("QuiloPath", stored), reg::kSuccess);
  EXPECT_EQ(stored, StandInPath());

  companion.RestartAndDeleteKey();
  ASSERT_TRUE(companion.started());
  Adopt(*companion.started());
  EXPECT_NE(Log().find("start " + std::to_string(*companion.started())), std::string::npos);
  EXPECT_FALSE(KeyExists());
}

// A second Start of the same run (the mouse came back to be updated again) finds nothing
// left to end: the companion that the first one ended is still to be started again.
TEST_F(CompanionTest, SecondStopRemembersTheCompanionTheFirstEnded) {
  StartStandIn();
  app::LinuxCompanion companion({10s, 1s}, Ours());
  companion.Stop();
  ASSERT_TRUE(companion.restart());
  companion.Stop();
  EXPECT_TRUE(companion.restart());
  EXPECT_EQ(companion.path(), StandInPath());

  companion.RestartAndDeleteKey();
  ASSERT_TRUE(companion.started());
  Adopt(*companion.started());
}

// Run as root (or by any user), the tool leaves other users' companions alone: it neither
// ends them nor starts their file again with its own rights.
TEST_F(CompanionTest, AnotherUsersCompanionIsLeftAlone) {
  backuptest::TraceCapture trace;
  const pid_t theirs = StartStandIn({"--ignore-shutdown"});
  auto ours = Ours();
  app::LinuxCompanion companion({50ms, 200ms}, [&] {
    auto seen = ours();
    for (auto& p : seen) p.uid = ::getuid() + 1;
    return seen;
  });
  // Its event is the machine's; only the processes are told apart by their owner.
  companion.Stop();
  EXPECT_FALSE(process::waitForExit(theirs, 0ms)) << "another user's companion was ended";
  EXPECT_EQ(trace.Count("Terminating"), 0);
  EXPECT_TRUE(companion.path().empty());
  companion.RestartAndDeleteKey();
  EXPECT_FALSE(companion.started());
}

TEST(CompanionProcessList, EachProcessCarriesItsRealOwner) {
  bool sawSelf = false;
  for (const auto& p : process::list()) {
    if (p.pid != ::getpid()) continue;
    sawSelf = true;
    EXPECT_EQ(p.uid, ::getuid());
  }
  EXPECT_TRUE(sawSelf);
}

// The companion started again is the user's program, not part of this run: it must not
// hold our standard output (a script reading it would wait for the companion's end) nor
// be in our session.
TEST_F(CompanionTest, CompanionStartedAgainHoldsNoneOfOurStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  WriteKey("QuiloPath", StandInPath());
  app::LinuxCompanion companion({}, Ours());
  companion.SetRestart(true);
  companion.RestartAndDeleteKey();
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  ASSERT_TRUE(companion.started());
  const pid_t pid = *companion.started();
  Adopt(pid);
  // Every writer of the pipe is gone: reading it finds its end while the companion runs
  // (a companion holding it would leave it open: nothing to read yet, but no end).
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  EXPECT_FALSE(process::waitForExit(pid, 0ms));
  EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
}

TEST_F(CompanionTest, TwoInstancesLeftAreBothEnded) {
  backuptest::TraceCapture trace;
  const pid_t first = StartStandIn({"--ignore-shutdown"});
  const pid_t second = StartStandIn({"--ignore-shutdown", "--ignore-term"});
  app::LinuxCompanion companion({50ms, 200ms}, Ours());
  companion.Stop();
  EXPECT_EQ(trace.Count("Terminating Quilo.exe...\n"), 2) << trace.Text();
  EXPECT_EQ(trace.Count("Failed to terminate"), 0);
  EXPECT_TRUE(process::waitForExit(first, 0ms));
  EXPECT_TRUE(process::waitForExit(second, 0ms)) << "SIGKILL after SIGTERM was ignored";
  EXPECT_EQ(Log().find("shutdown"), std::string::npos);
  EXPECT_TRUE(companion.restart());
}

// Under a compatibility layer the process goes by the companion's name while its
// executable is the loader's: it is ended all the same, but starting the loader's file
// alone would not bring the companion back, so nothing is started.
TEST_F(CompanionTest, CompanionRunByALoaderIsEndedButNotStartedAgain) {
  backuptest::TraceCapture trace;
  const pid_t hosted = StartStandIn({"--ignore-shutdown"});
  auto ours = Ours();
  app::LinuxCompanion companion({50ms, 1s}, [&] {
    auto seen = ours();
    for (auto& p : seen) {
      p.exePath = "/usr/lib/wine/wine64-preloader";
      p.exeName = "wine64-preloader";
      p.name = "Quilo.exe";
    }
    return seen;
  });
  companion.Stop();
  EXPECT_TRUE(process::waitForExit(hosted, 0ms));
  EXPECT_EQ(trace.Count("Terminating Quilo.exe...\n"), 1);
  EXPECT_EQ(trace.Count("Quilo.exe runs under /usr/lib/wine/wine64-preloader"), 1);
  EXPECT_TRUE(companion.path().empty());

  companion.RestartAndDeleteKey();
  EXPECT_FALSE(companion.started());
  EXPECT_FALSE(KeyExists());
}

TEST_F(CompanionTest, KeyThatCannotBeOpenedAtCloseStaysAndNothingStarts) {
  WriteKey("QuiloPath", StandInPath());
  const std::string hive = reg::hiveFile(reg::Hive::CurrentUser);
  {
    std::ofstream garble(hive, std::ios::app);
    garble << "this line is no registry\n";
  }
  std::ifstream in(hive);
  const std::string before((std::istreambuf_iterator<char>(in)), {});

  app::LinuxCompanion companion({}, Ours());
  companion.SetRestart(true);
  companion.RestartAndDeleteKey();
  EXPECT_FALSE(companion.started());
  std::ifstream again(hive);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  std::filesystem::remove(hive);
}

// The path comes from a file the user can edit: it is started only when it names an
// executable file, and never through a shell.
TEST_F(CompanionTest, StoredPathIsStartedOnlyWhenItIsAnExecutableFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::filesystem::path plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  const std::filesystem::path marker = dir / "marker";
  for (const std::string& path :
       {std::string("Quilo.exe"), std::string("/nonexistent/Quilo.exe"), dir.string(),
        plain.string(), "/bin/sh -c 'touch " + marker.string() + "'"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(app::IsExecutableFile(path));
    WriteKey("QuiloPath", path);
    app::LinuxCompanion companion({}, Ours());
    companion.SetRestart(true);
    companion.RestartAndDeleteKey();
    EXPECT_FALSE(companion.started());
    EXPECT_FALSE(KeyExists());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(app::IsExecutableFile(StandInPath()));
}

#endif  // _WIN32

TEST_F(CompanionTest, CloseKeepsAProfileBackupThatWaitsForItsMouse) {
  app::StoredProfileBackup backup;
  backup.profileData.assign(app::kProfileDataSize, 0x42);
  ASSERT_TRUE(app::profile_backup_store::Save(backup));
  WriteKey("QuiloPath", StandInPath());

  app::LinuxCompanion companion({}, Ours());
  companion.RestartAndDeleteKey();
  EXPECT_TRUE(app::profile_backup_store::Stored());
  reg::Key key;
  std::string path;
  ASSERT_EQ(reg::Key::open(reg::Hive::CurrentUser, app::RegistryKeyPath(), key), reg::kSuccess);
  EXPECT_EQ(key.readString("QuiloPath", path), reg::kNotFound);
}

}  // namespace
