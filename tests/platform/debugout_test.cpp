#include "platform/debugout.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "tests/platform/win32_test_support.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildLine = "child line \xE2\x9C\x93\n";

// The sink is chosen from the environment once per process, so the environment cases run
// in a fresh copy of this test program. Started so, the program does the child's work
// before any test runs, and ends with 0 when the sink was on or off as expected.
[[maybe_unused]] const bool g_child = [] {
  const char* expect = std::getenv("ARVEX_DEBUGOUT_CHILD");
  if (expect == nullptr) return false;
  const bool as_expected = platform::debugout::enabled() == (std::string(expect) == "on");
  platform::debugout::write(kChildLine);
  std::fflush(nullptr);
  std::_Exit(as_expected ? 0 : 3);
}();

std::string readFile(const std::string& path) {
#ifdef _WIN32
  std::ifstream in(fs::path(arvex_win32_test::toWide(path)), std::ios::binary);
#else
  std::ifstream in(path, std::ios::binary);
#endif
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef _WIN32
class DebugOutEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = arvex_win32_test::utf8(arvex_win32_test::makeTestFolder("debugout"));
  }
  void TearDown() override { fs::remove_all(arvex_win32_test::toWide(dir_)); }

  // Runs this program again with ARVEX_DEBUG_OUTPUT set to `target` (unset when null); the
  // copy does the child's work before main. Returns its exit code.
  int runChild(const char* target, const char* expect) {
    namespace env = arvex_win32_test;
    if (target != nullptr) {
      env::setEnv("ARVEX_DEBUG_OUTPUT", target);
    } else {
      env::unsetEnv("ARVEX_DEBUG_OUTPUT");
    }
    env::setEnv("ARVEX_DEBUGOUT_CHILD", expect);
    auto pid = platform::process::start(env::selfPath(), {});
    env::unsetEnv("ARVEX_DEBUGOUT_CHILD");
    env::unsetEnv("ARVEX_DEBUG_OUTPUT");
    if (!pid) return -1;
    return platform::process::wait(*pid).value_or(-1);
  }

  std::string dir_;
};

TEST_F(DebugOutEnvironment, FileTargetAppendsAndCreates) {
  const std::string log = dir_ + "\\debug \xC3\xBC.log";
  { std::ofstream(fs::path(arvex_win32_test::toWide(log)), std::ios::binary) << "earlier\n"; }
  ASSERT_EQ(runChild(log.c_str(), "on"), 0);
  ASSERT_EQ(runChild(log.c_str(), "on"), 0);
  EXPECT_EQ(readFile(log), std::string("earlier\n") + kChildLine + kChildLine);

  const std::string fresh = dir_ + "\\fresh.log";
  ASSERT_EQ(runChild(fresh.c_str(), "on"), 0);
  EXPECT_EQ(readFile(fresh), kChildLine);
}

TEST_F(DebugOutEnvironment, DebuggerOutputByDefaultAndBadTargetsOff) {
  // Without a target the system's debugger output receives it.
  ASSERT_EQ(runChild(nullptr, "on"), 0);
  ASSERT_EQ(runChild("", "on"), 0);
  // An unwritable target leaves the output off instead of failing the program.
  ASSERT_EQ(runChild((dir_ + "\\no\\such\\folder\\log").c_str(), "off"), 0);
}
#else
class DebugOutEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/arvex-debugout-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the child test with ARVEX_DEBUG_OUTPUT set to `target` (unset when null); its
  // standard error goes to `stderrFile`. Returns the child's exit code.
  int runChild(const char* target, const char* expect, const std::string& stderrFile) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = open("/dev/null", O_WRONLY);
      int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) _exit(100);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (target != nullptr) {
        setenv("ARVEX_DEBUG_OUTPUT", target, 1);
      } else {
        unsetenv("ARVEX_DEBUG_OUTPUT");
      }
      setenv("ARVEX_DEBUGOUT_CHILD", expect, 1);
      setenv("HOME", dir_.c_str(), 1);
      setenv("TMPDIR", dir_.c_str(), 1);
      execl("/proc/self/exe", "debugout_child", static_cast<char*>(nullptr));
      _exit(101);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir_;
};

TEST_F(DebugOutEnvironment, FileTargetAppendsAndCreates) {
  const std::string log = dir_ + "/debug.log";
  const std::string err = dir_ + "/stderr";
  { std::ofstream(log) << "earlier\n"; }
  ASSERT_EQ(runChild(log.c_str(), "on", err), 0) << readFile(err);
  ASSERT_EQ(runChild(log.c_str(), "on", err), 0) << readFile(err);
  EXPECT_EQ(readFile(log), std::string("earlier\n") + kChildLine + kChildLine);
  EXPECT_EQ(readFile(err), "");

  const std::string fresh = dir_ + "/fresh.log";
  ASSERT_EQ(runChild(fresh.c_str(), "on", err), 0) << readFile(err);
  EXPECT_EQ(readFile(fresh), kChildLine);
}

TEST_F(DebugOutEnvironment, StderrTargetAndOffByDefault) {
  const std::string err = dir_ + "/stderr";
  ASSERT_EQ(runChild("stderr", "on", err), 0);
  EXPECT_EQ(readFile(err), kChildLine);

  ASSERT_EQ(runChild(nullptr, "off", err), 0) << readFile(err);
  EXPECT_EQ(readFile(err), "");
  ASSERT_EQ(runChild("", "off", err), 0) << readFile(err);
  EXPECT_EQ(readFile(err), "");
  // An unwritable target leaves the output off instead of failing the program.
  ASSERT_EQ(runChild((dir_ + "/no/such/folder/log").c_str(), "off", err), 0) << readFile(err);
}

#endif  // _WIN32

TEST(DebugOutCapture, CapturesWholeWritesFromManyThreads) {
  std::mutex m;
  std::vector<std::string> got;
  platform::debugout::setCaptureForTesting([&](std::string_view text) {
    std::lock_guard g(m);
    got.emplace_back(text);
  });
  EXPECT_TRUE(platform::debugout::enabled());

  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string line = "thread " + std::to_string(t) + std::string(200, 'x') + "\n";
      for (int i = 0; i < kLines; ++i) platform::debugout::write(line);
    });
  }
  for (auto& th : threads) th.join();
  platform::debugout::setCaptureForTesting({});

  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& s : got) {
    EXPECT_EQ(s.size(), s.find('x') + 201) << "one call, one piece: " << s.substr(0, 20);
  }
  platform::debugout::write("after restoring: not captured\n");
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
