// The tool as a script runs it: its own process, the console, the simulated devices, to
// the end. What the receiver side is built from (the stand-in now, the receiver engine on
// the simulated receiver later) must not change the outcome.
#include <string>

#include "tests/app/test_env.h"
#include "tests/app/tool_process.h"

namespace {

using namespace std::chrono_literals;

class ToolE2eTest : public app_test::TempHome {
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

// /FORCE makes both devices count as out of date: the mouse and then the receiver are
// updated, and the run ends by itself with "up to date".
TEST_F(ToolE2eTest, ForcedUpdateOfBothSimulatedDevicesRunsToTheEnd) {
  app_test::ToolRun run =
      app_test::RunTool({"--simulate", "--console", "--yes", "/FORCE"}, "", 0, 180s);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const size_t mouse = run.out.find("Updating mouse firmware.");
  const size_t receiver = run.out.find("Updating receiver firmware.");
  const size_t done = run.out.find("Your device is up to date.");
  ASSERT_NE(mouse, std::string::npos) << run.out;
  ASSERT_NE(receiver, std::string::npos) << run.out;
  ASSERT_NE(done, std::string::npos) << run.out;
  EXPECT_LT(mouse, receiver);
  EXPECT_LT(receiver, done);
  EXPECT_EQ(run.out.find("The firmware updated failed."), std::string::npos) << run.out;
}

}  // namespace
