#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_env.h"

extern char** environ;

namespace {

struct ToolRun {
  std::string out;
  int exitCode = -1;
};

// Starts the tool, waits until its output (standard output and error) contains `waitFor`
// (or it exits), then sends `signal` when not 0, and collects the rest.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& waitFor, int sig,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {ARVEX_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ARVEX_TOOL_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);

  ToolRun run;
  bool signalled = sig == 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        continue;
      }
      run.out.append(buf, static_cast<size_t>(n));
    }
    if (!signalled && run.out.find(waitFor) != std::string::npos) {
      ::kill(pid, sig);
      signalled = true;
    }
  }
  ::close(pipeFds[0]);
  if (!ended) {
    ADD_FAILURE() << "the tool did not end in time; its output:\n" << run.out;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

class ConsoleE2eTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("ARVEX_PLATFORM");
    setenv("LANG", "C.UTF-8", 1);
  }
};

const char kConnect[] =
    "Please plug Arvex Tessaro wireless receiver directly into a USB port, connect Arvex "
    "Tessaro to PC using USB data cable, and ensure Arvex Tessaro is turned on.";

const char kUpdatingMouse[] = "Updating mouse firmware. Do not unplug your Arvex Tessaro.";
const char kUpToDate[] = "Your device is up to date.";
const char kNotNow[] = "The update is running and cannot be interrupted now.";

TEST_F(ConsoleE2eTest, NoDevicesWaitsForCtrlC) {
  // Without --simulate the tool looks for the real mouse and receiver; none is here.
  ToolRun run = RunTool({"--console"}, kConnect, SIGINT);
  EXPECT_NE(run.out.find(kConnect), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 130);
  // The trace log went to the private Documents folder.
  EXPECT_TRUE(std::filesystem::exists(documents_ / "ArvexFirmwareUpdate.log"));
}

// The simulated devices start their threads before the console does; an interrupt must
// still reach the dialog and never end the tool by the signal's default action.
TEST_F(ConsoleE2eTest, InterruptWhileSimulatedDevicesRunIsTheDialogsCancel) {
  for (int sig : {SIGINT, SIGTERM}) {
    ToolRun run = RunTool({"--console", "--simulate"}, "Press Enter to start.", sig);
    EXPECT_EQ(run.exitCode, 130) << strsignal(sig) << "\n" << run.out;
  }
}

// The whole update of the simulated mouse and receiver; Ctrl-C in the middle of it is
// refused, since the dialog refuses closing while the update runs.
TEST_F(ConsoleE2eTest, SimulatedUpdateRunsToTheEndThroughCtrlC) {
  ToolRun run = RunTool({"--console", "--simulate", "--yes"}, kUpdatingMouse, SIGINT,
                        std::chrono::seconds(120));
  EXPECT_NE(run.out.find(kNotNow), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(kUpToDate), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(ConsoleE2eTest, GermanLocale) {
  setenv("LANG", "de_DE.UTF-8", 1);
  ToolRun run = RunTool({}, "USB", SIGTERM);  // no display: the console is chosen by itself
  EXPECT_NE(run.out.find("Arvex Tessaro"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kConnect), std::string::npos) << run.out;
}

TEST_F(ConsoleE2eTest, UsageErrors) {
  ToolRun bad = RunTool({"--frobnicate"}, "", 0);
  EXPECT_EQ(bad.exitCode, 2);
  ToolRun help = RunTool({"--help"}, "", 0);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--console"), std::string::npos);
  ToolRun version = RunTool({"--version"}, "", 0);
  EXPECT_EQ(version.out, "arvex-firmware-update 1.3.21\n");
}

}  // namespace
