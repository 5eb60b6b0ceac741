#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_env.h"
#include "tool_process.h"

namespace {

using app_test::RunTool;
using app_test::ToolRun;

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
  ToolRun run = RunTool({"--console", "--yes"}, kConnect, SIGINT);
  EXPECT_NE(run.out.find(kConnect), std::string::npos) << run.out;
  EXPECT_EQ(run.exitCode, 130);
  // The trace log (which went to the private Documents folder) says what Start waits for.
  const std::string trace = app_test::ReadTraceLog(documents_ / "ArvexFirmwareUpdate.log");
  EXPECT_NE(trace.find("  waiting for the mouse and the receiver"), std::string::npos) << trace;
}

#if ARVEX_HAVE_QT
// A display that cannot be opened must not end the tool: the console takes over, and the
// trace log says that the window could not be created.
TEST_F(ConsoleE2eTest, DisplayThatCannotBeOpenedFallsBackToTheConsole) {
  setenv("DISPLAY", ":4711", 1);
  unsetenv("QT_QPA_PLATFORM");
  ToolRun run = RunTool({"--yes"}, kConnect, SIGINT);
  EXPECT_EQ(run.exitCode, 130) << run.out;
  EXPECT_NE(run.out.find("cannot open the display \":4711\"; using the console"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(kConnect), std::string::npos) << run.out;
  const std::string trace = app_test::ReadTraceLog(documents_ / "ArvexFirmwareUpdate.log");
  EXPECT_NE(trace.find("Warning: dialog creation failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Warning: if you are using MFC controls"), std::string::npos) << trace;
}
#endif

// The simulated devices start their threads before the console does; an interrupt must
// still reach the dialog and never end the tool by the signal's default action.
TEST_F(ConsoleE2eTest, InterruptWhileSimulatedDevicesRunIsTheDialogsCancel) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    app_test::ToolSpec spec;
    spec.args = {"--console", "--simulate"};
    spec.waitFor = "Press Enter to start.";
    spec.signal = sig;
    spec.terminalStdin = true;  // someone could press Enter
    ToolRun run = app_test::RunToolWith(spec);
    EXPECT_EQ(run.exitCode, 128 + sig) << strsignal(sig) << "\n" << run.out;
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

// A closed terminal (SIGHUP) and SIGTERM are refused like Ctrl-C while the mouse is being
// written, in the console and in the window: the update runs to its end.
TEST_F(ConsoleE2eTest, HangUpAndTerminationDuringTheUpdateAreRefused) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ToolRun run = RunTool({"--console", "--simulate=mouse-latency=0", "--yes"}, kUpdatingMouse, sig,
                          std::chrono::seconds(120));
    EXPECT_NE(run.out.find(kNotNow), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kUpToDate), std::string::npos) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
  }
}

// The terminal closes in the middle of the mouse update (a dropped SSH session): the tool
// gets a hang-up and its output has nowhere to go, and the update runs to its end.
TEST_F(ConsoleE2eTest, TerminalThatGoesAwayDuringTheUpdateDoesNotEndIt) {
  app_test::ToolSpec spec;
  spec.args = {"--console", "--simulate=mouse-latency=0", "--yes"};
  spec.waitFor = kUpdatingMouse;
  spec.signal = SIGHUP;
  spec.closeOutput = true;
  spec.limit = std::chrono::seconds(120);
  ToolRun run = app_test::RunToolWith(spec);
  EXPECT_EQ(run.exitCode, 0);
  const std::string trace = app_test::ReadTraceLog(documents_ / "ArvexFirmwareUpdate.log");
  EXPECT_NE(trace.find("SwitchToState() called from 8 to 15"), std::string::npos) << trace;
}

#if ARVEX_HAVE_QT
TEST_F(ConsoleE2eTest, WindowRefusesTerminationWhileTheMouseIsWritten) {
  setenv("DISPLAY", ":4711", 1);              // a window is asked for ...
  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // ... and drawn nowhere
  setenv("ARVEX_DEBUG_OUTPUT", "stderr", 1);  // the trace shows where the dialog is
  app_test::ToolSpec spec;
  spec.args = {"--simulate=mouse-latency=0", "--yes"};
  spec.waitFor = "CArvexDFUDlg::SendNextPacket (";
  spec.signal = SIGTERM;
  // Once up to date the window waits for Close; SIGTERM is accepted then.
  spec.thenWaitFor = "SwitchToState() called from 8 to 15";
  spec.thenSignal = SIGTERM;
  spec.limit = std::chrono::seconds(120);
  ToolRun run = app_test::RunToolWith(spec);
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("ARVEX_DEBUG_OUTPUT");
  EXPECT_NE(run.out.find(kNotNow), std::string::npos) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("called from 8 to 15"), std::string::npos);
  EXPECT_EQ(run.exitCode, 0) << "the devices are up to date";
}
#endif

TEST_F(ConsoleE2eTest, GermanLocale) {
  setenv("LANG", "de_DE.UTF-8", 1);
  ToolRun run = RunTool({"--yes"}, "USB", SIGTERM);  // no display: the console by itself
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
