// The tool as a script runs it: its own process, the console, the simulated devices (the
// mouse on its cable, the receiver with the mouse paired), the real receiver engine and
// device library, to the end. The states come from the trace log, the devices' versions
// from what the tool read from them.
#include <regex>
#include <string>
#include <vector>

#include "tests/app/test_env.h"
#include "tests/app/tool_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRepair[] =
    "Please unplug the USB cable from your Arvex Tessaro and turn it OFF and ON";
constexpr char kUpToDate[] = "Your device is up to date.";
constexpr char kFailure[] =
    "The firmware updated failed. Please wait 10 seconds for the application to retry.";
// The mouse updated needs no time of its own in these tests; the receiver keeps its frame
// timing (the engine takes answers within a millisecond for another program's).
constexpr char kQuickMouse[] = "mouse-latency=0";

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

  // Runs the tool in the console with --yes on the simulated devices with these knobs.
  app_test::ToolRun Run(const std::string& knobs, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--console", "--yes", "--simulate=" + knobs};
    args.insert(args.end(), options.begin(), options.end());
    run_ = app_test::RunTool(args, "", 0, 120s);
    trace_ = app_test::ReadTraceLog(documents_ / "ArvexFirmwareUpdate.log");
    states_.clear();
    static const std::regex kSwitch("SwitchToState\\(\\) called from \\d+ to (\\d+)");
    for (std::sregex_iterator it(trace_.begin(), trace_.end(), kSwitch), end; it != end; ++it) {
      states_.push_back(std::stoi((*it)[1]));
    }
    return run_;
  }

  // True when `wanted` occurs in this order among the states passed.
  bool InOrder(const std::vector<int>& wanted) const {
    size_t i = 0;
    for (int s : states_) {
      if (i < wanted.size() && s == wanted[i]) ++i;
    }
    return i == wanted.size();
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = trace_.find(text); at != std::string::npos; at = trace_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  // The text of the last trace line that starts with `prefix` (after the time), without it.
  std::string Last(const std::string& prefix) const {
    const size_t at = trace_.rfind(prefix);
    if (at == std::string::npos) return "";
    const size_t end = trace_.find('\r', at);
    return trace_.substr(at + prefix.size(), end - at - prefix.size());
  }
  std::string Explain() const { return run_.out + "\n---- trace ----\n" + trace_.substr(0, 20000); }

  app_test::ToolRun run_;
  std::string trace_;
  std::vector<int> states_;
};

// An old mouse and an old receiver: the mouse is updated, then the receiver; the old mouse
// firmware wants the mouse paired again, so it is unpaired at Start and pairs at the end.
TEST_F(ToolE2eTest, OldMouseAndOldReceiverAreBothUpdated) {
  Run(kQuickMouse);
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_TRUE(InOrder({17, 2, 4, 5, 6, 7, 17, 12, 13, 11, 16, 9, 0, 8, 15})) << Explain();
  EXPECT_EQ(Last("f0003=>GetFwFormattedVersion: "), "minor=3, build=21") << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00034") << Explain();
  EXPECT_NE(run_.out.find(kRepair), std::string::npos) << Explain();
  EXPECT_NE(run_.out.find(kUpToDate), std::string::npos) << Explain();
  EXPECT_EQ(Count("Rova_ForceDFU("), 1) << Explain();
}

// A receiver that sits in its bootloader at start-up (its flash erased, its pairing lost)
// is updated, and the mouse pairs with it again.
TEST_F(ToolE2eTest, ReceiverFoundInItsBootloaderIsUpdatedAndTheMousePairsAgain) {
  Run("current-mouse,receiver-in-bootloader");
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_TRUE(InOrder({10, 0, 3, 17, 12, 13, 11, 16, 9, 0, 8, 9, 15})) << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00034") << Explain();
  EXPECT_NE(run_.out.find(kRepair), std::string::npos) << Explain();
}

// /FORCEREPAIRING unpairs a mouse that would not need it, and has it paired again.
TEST_F(ToolE2eTest, ForceRepairingUnpairsAndPairsAgain) {
  Run("current-mouse", {"/FORCEREPAIRING"});
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_EQ(Count("  Rova_DisconnectDevice("), 1) << Explain();
  EXPECT_NE(trace_.find("  Rova_OpenPairingLock("), std::string::npos) << Explain();
  EXPECT_NE(run_.out.find(kRepair), std::string::npos) << Explain();
  EXPECT_TRUE(InOrder({17, 12, 16, 9, 0, 8, 9, 15})) << Explain();

  // Without the option the same devices are updated without a new pairing.
  Run("current-mouse");
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_EQ(Count("  Rova_DisconnectDevice("), 1) << "the first run's only";
  EXPECT_EQ(run_.out.find(kRepair), std::string::npos) << Explain();
}

// /FORCE on devices that already carry the tool's firmware: both are flashed all the same,
// and the run ends with both current (the forced receiver update ends in a state, as every
// update does).
TEST_F(ToolE2eTest, ForceUpdatesCurrentDevicesAndEnds) {
  Run("current-mouse,current-receiver,mouse-latency=0", {"/FORCE"});
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_TRUE(InOrder({17, 2, 4, 5, 6, 7, 17, 12, 13, 11, 16, 9, 0, 8, 15})) << Explain();
  EXPECT_EQ(Count("Rova_ForceDFU("), 1) << Explain();
  EXPECT_EQ(Last("f0003=>GetFwFormattedVersion: "), "minor=3, build=21") << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00034") << Explain();
  EXPECT_NE(run_.out.find(kUpToDate), std::string::npos) << Explain();
}

// /SKIPDONGLE: the mouse is updated, the receiver keeps its firmware.
TEST_F(ToolE2eTest, SkipDongleLeavesTheReceiverAlone) {
  Run(kQuickMouse, {"/SKIPDONGLE"});
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_EQ(Count("Rova_ForceDFU("), 0) << Explain();
  EXPECT_FALSE(InOrder({12})) << Explain();
  EXPECT_EQ(Last("f0003=>GetFwFormattedVersion: "), "minor=3, build=21") << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00021") << Explain();
}

// /FAILDONGLE=1: one simulated failure; the update goes on and succeeds.
TEST_F(ToolE2eTest, OneSimulatedReceiverFailureAndASuccessfulRetry) {
  Run("current-mouse", {"/FAILDONGLE=1"});
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_EQ(Count("-- Simulate receiver DFU failure at "), 1) << Explain();
  EXPECT_EQ(Count("Rova_ForceDFU("), 2) << Explain();
  EXPECT_TRUE(InOrder({12, 13, 11, 12, 11, 16, 9, 0, 8, 15})) << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00034") << Explain();
}

// An update that fails while programming leaves the receiver in its bootloader, and this
// bootloader does not even restart (the restart command is lost): the dialog heard of it
// during the failed job, takes it up once the old receiver's removal comes, and the retry
// updates it. The wait for the receiver in between is no attempt.
TEST_F(ToolE2eTest, ReceiverLeftInItsBootloaderByAFailedUpdateIsUpdatedByTheRetry) {
  Run("current-mouse,wrong-answer=program,no-answer=leave");
  EXPECT_EQ(run_.exitCode, 0) << Explain();
  EXPECT_TRUE(InOrder({12, 13, 0, 10, 0, 3, 17, 12, 13, 11, 16, 9, 0, 8, 15})) << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00034") << Explain();
  EXPECT_NE(run_.out.find("attempt 2, after: the receiver update engine reported a failure"),
            std::string::npos)
      << Explain();
  // Usually two starts. On a busy machine the retry can come before the engine has reported
  // the old receiver gone and be a start of its own that fails; either way the console counts
  // exactly the starts the engine was asked for, never the wait for the receiver.
  const int starts = Count("Rova_ForceDFU(");
  EXPECT_GE(starts, 2) << Explain();
  EXPECT_LE(starts, 3) << Explain();
  for (int n = 2; n <= starts; ++n) {
    EXPECT_NE(run_.out.find("attempt " + std::to_string(n)), std::string::npos) << Explain();
  }
  EXPECT_EQ(run_.out.find("attempt " + std::to_string(starts + 1)), std::string::npos) << Explain();
}

// A receiver whose every update fails: four real attempts, the fifth start ends in the
// failure state, and the countdown ends the tool.
TEST_F(ToolE2eTest, ReceiverThatFailsEveryTimeEndsInTheFailureState) {
  Run("current-mouse,bad-window");
  EXPECT_EQ(run_.exitCode, 1) << Explain();
  EXPECT_EQ(Count("Rova_ForceDFU("), 4) << Explain();
  // Every attempt was a job the engine ran, none one it refused.
  static const std::regex kStarted("Rova_ForceDFU\\([^)]*\\): Success");
  EXPECT_EQ(std::distance(std::sregex_iterator(trace_.begin(), trace_.end(), kStarted),
                          std::sregex_iterator()),
            4)
      << Explain();
  EXPECT_EQ(states_.empty() ? -1 : states_.back(), 14) << Explain();
  // The window's failure text promises a retry that does not come: the console says what
  // does come.
  EXPECT_EQ(run_.out.find(kFailure), std::string::npos) << Explain();
  EXPECT_NE(run_.out.find("The firmware update failed for good. The tool ends in 10 seconds."),
            std::string::npos)
      << Explain();
  EXPECT_EQ(Last("  receiver firmware "), "RQR_039_002_00021") << Explain();
}

}  // namespace
