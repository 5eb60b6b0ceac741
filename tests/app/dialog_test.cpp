#include <cstdio>
#include <fstream>
#include <memory>

#include "app/message_loop.h"
#include "fake_drivers.h"
#include "fake_resources.h"
#include "platform/debugout.h"
#include "test_env.h"

namespace app {
namespace {

using namespace app_test;
using Kind = ReceiverSideDevice::Kind;

constexpr EngineHandle kReceiver = 0x11;
constexpr EngineHandle kPaired = 0x22;
constexpr ReceiverFirmware kOldReceiver{1, 0x21};      // 0x00010021: needs the update
constexpr ReceiverFirmware kCurrentReceiver{2, 0x22};  // 0x00020022: current
constexpr uint32_t kOldMouse = 0x00030014;

class DialogTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    platform::debugout::setCaptureForTesting([this](std::string_view line) {
      int from, to;
      std::string text(line);
      size_t at = text.find("SwitchToState() called from");
      if (at != std::string::npos &&
          std::sscanf(text.c_str() + at, "SwitchToState() called from %d to %d", &from, &to) == 2) {
        states_.push_back(to);
      }
      trace_ += text;
    });
  }
  void TearDown() override {
    dialog_.reset();
    platform::debugout::setCaptureForTesting({});
    TempHome::TearDown();
  }

  void Create(Options opts = Options()) {
    dialog_ = std::make_unique<CArvexDFUDlg>(
        loop_, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, opts,
        resources_.Finder());
    loop_.SetHandler(dialog_.get());
    dialog_->OnInitDialog();
    loop_.Advance(0);
  }
  CArvexDFUDlg& dlg() { return *dialog_; }

  // Receiver-side messages, as the engine's callback posts them.
  void EngineArrival(EngineHandle h) {
    loop_.PostMessage(kMsgReceiverSide, kReceiverArrival, static_cast<intptr_t>(h));
    loop_.Advance(0);
  }
  void EngineRemoval(EngineHandle h) {
    loop_.PostMessage(kMsgReceiverSide, kReceiverRemoval, static_cast<intptr_t>(h));
    loop_.Advance(0);
  }
  void EngineState(int state) {
    loop_.PostMessage(kMsgSwitchState, static_cast<uintptr_t>(state), 0);
    loop_.Advance(0);
  }
  void MouseJudged(uint32_t version, bool current) {
    mouse_.mouse = true;
    dlg().OnVeskJudged(version, current);
    loop_.Advance(0);
  }
  void ReceiverWithMouse(ReceiverFirmware fw) {
    receiver_.AddReceiver(kReceiver, fw);
    receiver_.AddPairedMouse(kPaired, kReceiver);
    EngineArrival(kReceiver);
    EngineArrival(kPaired);
  }
  // From a judged, out-of-date pair to the mouse update running in state 4.
  void StartMouseUpdate() {
    dlg().OnStartClicked();
    loop_.Advance(0);
    mouse_.mouse = false;
    dlg().OnVeskDetached();
    loop_.Advance(1000);
    mouse_.mouse = true;
    dlg().OnVeskBootLoaderAttached();
    loop_.Advance(0);
  }

  ManualLoop loop_;
  FakeMouse mouse_;
  FakeBackup backup_;
  FakeCompanion companion_;
  FakeReceiver receiver_;
  FakeResources resources_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  std::vector<int> states_;
  std::string trace_;
};

TEST_F(DialogTest, StartsWithNeitherDeviceConnected) {
  Create();
  EXPECT_EQ(dlg().m_state, 0);
  EXPECT_EQ(loop_.caption(), "Kestova Arvex Tessaro Update Tool 1.3.21");
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
  EXPECT_EQ(loop_.text(kIdcIntro), LoadText(kTextIntro));
  EXPECT_EQ(loop_.text(kIdcStart), "Start");
  EXPECT_EQ(loop_.text(kIdcClose), "Close");
  EXPECT_EQ(loop_.listLines(kIdcReleaseNotes),
            std::vector<std::string>{
                "* Security, stability, and optimization improvements for Arvex Tessaro."});
  EXPECT_FALSE(loop_.visible(kIdcStart));
  EXPECT_FALSE(loop_.visible(kIdcClose));
  EXPECT_FALSE(loop_.visible(kIdcProgress));
  EXPECT_EQ(mouse_.configured, 1);
  EXPECT_EQ(mouse_.connected, 1);
  EXPECT_EQ(receiver_.started, 1);
  EXPECT_TRUE(TraceLogOpen());
}

TEST_F(DialogTest, NormalCourseUpdatesMouseThenReceiver) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  EXPECT_EQ(dlg().m_state, 3);
  EXPECT_TRUE(loop_.visible(kIdcStart));
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextReady));

  StartMouseUpdate();
  EXPECT_EQ(companion_.stopped, 1);
  EXPECT_EQ(backup_.taken, 1);
  EXPECT_EQ(mouse_.enterBootloader, 1);
  EXPECT_FALSE(loop_.TimerRunning(kTimerBootloaderReturn));
  EXPECT_EQ(dlg().m_state, 4);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextUpdatingMouse));
  EXPECT_EQ(dlg().images().currentSlot(), 1);

  dlg().OnImageComplete();  // status 2 for slot 1
  EXPECT_EQ(dlg().m_state, 5);
  EXPECT_EQ(dlg().images().currentSlot(), 2);
  dlg().OnImageComplete();  // status 2 for slot 2
  EXPECT_EQ(dlg().m_state, 6);
  EXPECT_EQ(mouse_.dfuRestarts, 1);
  mouse_.mouse = false;
  dlg().OnVeskBootLoaderDetached();  // expected: the restart
  EXPECT_EQ(dlg().m_state, 6);
  MouseJudged(0x00030015, true);  // back in normal mode
  EXPECT_EQ(backup_.restored, 1);
  EXPECT_EQ(loop_.ProgressPos(), 0) << "the receiver update resets the bar";
  EXPECT_EQ(dlg().m_state, 12);
  ASSERT_EQ(receiver_.updates.size(), 1u);
  std::ifstream hex(receiver_.updates[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hex), {}), ":00000001FF\n");

  EngineState(13);
  for (int i = 0; i < 3; ++i) EngineState(11);
  EXPECT_EQ(loop_.ProgressPos(), 3);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextUpdatingReceiver));
  EngineState(16);
  EXPECT_TRUE(dlg().m_updatesDone);

  // The receiver restarts: both handles go, the new ones come.
  EngineRemoval(kReceiver);
  EngineRemoval(kPaired);
  EXPECT_TRUE(loop_.TimerRunning(kTimerReceiverReturn));
  receiver_.AddReceiver(0x33, kCurrentReceiver);
  receiver_.AddPairedMouse(0x44, 0x33);
  EngineArrival(0x33);
  EngineArrival(0x44);
  loop_.Advance(10000);  // leftover timers change nothing

  EXPECT_EQ(dlg().m_state, 15);
  EXPECT_EQ(loop_.text(kIdcInstructions), "Your device is up to date.");
  EXPECT_TRUE(loop_.visible(kIdcClose));
  EXPECT_FALSE(loop_.visible(kIdcProgress));
  const std::vector<int> expected = {0,  0,  9,  0,  3,  17, 2,  4, 5, 6, 7,
                                     17, 12, 13, 11, 11, 11, 16, 9, 0, 8, 15};
  EXPECT_EQ(states_, expected);
  EXPECT_EQ(companion_.stopped, 1);

  EXPECT_TRUE(dlg().OnOK());
  EXPECT_TRUE(loop_.finished());
  EXPECT_EQ(companion_.restarted, 1);
}

TEST_F(DialogTest, NothingToUpdateEndsUpToDateWithoutStart) {
  Create();
  MouseJudged(0x00030015, true);
  ReceiverWithMouse(kCurrentReceiver);
  EXPECT_EQ(states_, (std::vector<int>{0, 0, 9, 0, 8, 15}));
  EXPECT_EQ(loop_.text(kIdcInstructions), "Your device is up to date.");
  EXPECT_TRUE(loop_.visible(kIdcClose));
  EXPECT_FALSE(loop_.visible(kIdcStart));
  EXPECT_EQ(companion_.stopped, 0);
}

TEST_F(DialogTest, CurrentMouseGoesStraightToTheReceiver) {
  Create();
  MouseJudged(0x00030015, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(states_.back(), 12);
  EXPECT_EQ(*(states_.end() - 2), 17);
  EXPECT_EQ(companion_.stopped, 0);
  EXPECT_EQ(receiver_.updates.size(), 1u);
  // A simulated engine failure returns to state 0 and Start; the next start reuses the file.
  EngineState(0);
  EXPECT_EQ(dlg().m_state, 3);
  EngineState(12);
  ASSERT_EQ(receiver_.updates.size(), 2u);
  EXPECT_EQ(receiver_.updates[0], receiver_.updates[1]);
}

TEST_F(DialogTest, ForcedOptionsAndMouseFoundInBootloader) {
  Options opts;
  opts.skipMouse = true;
  Create(opts);
  MouseJudged(kOldMouse, false);
  EXPECT_TRUE(dlg().m_mouseUpToDate) << "/SKIPMOUSE";

  // A mouse in its bootloader always needs the update; Start skips the backup (state 2).
  ResetFinalErrorShownForTesting();
  FakeMouse otherMouse;
  ManualLoop otherLoop;
  CArvexDFUDlg second(otherLoop, DialogDrivers{&otherMouse, &backup_, &companion_, &receiver_},
                      Options(), resources_.Finder());
  otherLoop.SetHandler(&second);
  second.OnInitDialog();
  otherMouse.mouse = true;
  second.OnVeskBootLoaderAttached();
  receiver_.AddReceiver(kReceiver, kOldReceiver);
  receiver_.AddPairedMouse(kPaired, kReceiver);
  otherLoop.PostMessage(kMsgReceiverSide, kReceiverArrival, kReceiver);
  otherLoop.PostMessage(kMsgReceiverSide, kReceiverArrival, kPaired);
  otherLoop.Advance(0);
  EXPECT_EQ(second.m_state, 3);
  EXPECT_TRUE(second.m_bootloaderSeen && second.m_forceRepairing);
  const int backupsBefore = backup_.taken;
  second.OnStartClicked();
  otherLoop.Advance(0);
  EXPECT_EQ(second.m_state, 4);
  EXPECT_EQ(backup_.taken, backupsBefore);
  EXPECT_EQ(receiver_.disconnected, std::vector<EngineHandle>{kPaired}) << "re-pairing unpairs";
}

TEST_F(DialogTest, CloseRules) {
  Create();
  // No mouse: closing is always allowed.
  EXPECT_TRUE(dlg().CloseAllowed());
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  ASSERT_EQ(dlg().m_state, 3);
  EXPECT_TRUE(dlg().CloseAllowed());

  StartMouseUpdate();
  ASSERT_EQ(dlg().m_state, 4);
  EXPECT_FALSE(dlg().OnCancel()) << "Escape during the mouse update";
  EXPECT_FALSE(dlg().OnOK());
  EXPECT_FALSE(loop_.finished());
  EXPECT_EQ(companion_.restarted, 0);
}

TEST_F(DialogTest, EscapeInStateThreeClosesAndRestartsCompanion) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  ASSERT_EQ(dlg().m_state, 3);
  EXPECT_TRUE(dlg().OnCancel());
  EXPECT_TRUE(loop_.finished());
  EXPECT_EQ(loop_.result(), kIdCancel);
  EXPECT_EQ(companion_.restarted, 1);
}

TEST_F(DialogTest, FiveMouseFailuresEndTheProcessTenSecondsLater) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  StartMouseUpdate();
  ASSERT_EQ(dlg().m_state, 4);
  // Every attempt sends one block and then hears nothing: the packet timer retries.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    loop_.Advance(kPacketTimeoutMs);
    EXPECT_EQ(dlg().m_mouseRetries, attempt);
    EXPECT_EQ(dlg().m_state, 4);
  }
  loop_.Advance(kPacketTimeoutMs);
  EXPECT_EQ(dlg().m_mouseRetries, 5);
  EXPECT_EQ(dlg().m_state, 14);
  EXPECT_TRUE(FinalErrorShown());
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextFailure));
  EXPECT_EQ(mouse_.dfuRestarts, 1);
  EXPECT_EQ(std::count(states_.begin(), states_.end(), 4), 5);

  // Device events may still move the state; the countdown goes on regardless.
  loop_.Advance(9999);
  EXPECT_FALSE(loop_.finished());
  EXPECT_FALSE(companion_.restartFlag);
  loop_.Advance(1);
  EXPECT_TRUE(loop_.quit());
  EXPECT_EQ(loop_.result(), 0);
  EXPECT_TRUE(companion_.restartFlag);
  EXPECT_EQ(companion_.restarted, 1);
}

TEST_F(DialogTest, RefusedBlocksRetryAfterTwoSeconds) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  mouse_.packetsSucceed = false;
  StartMouseUpdate();
  loop_.Advance(kDfuRetryDelayMs - 1);
  EXPECT_EQ(dlg().m_mouseRetries, 0);
  loop_.Advance(1);
  EXPECT_EQ(dlg().m_mouseRetries, 1);
  EXPECT_NE(trace_.find("CArvexDFUDlg::RetryDfu\n"), std::string::npos);
}

TEST_F(DialogTest, MissingImageShowsTheFailureScreen) {
  resources_.Remove(2001);
  Create();
  EXPECT_EQ(dlg().m_state, 14);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextFailure));
  loop_.Advance(10000);
  EXPECT_TRUE(loop_.quit());
}

TEST_F(DialogTest, MouseNotBackInBootloaderReturnsToStateZero) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  ASSERT_EQ(dlg().m_state, 2);
  mouse_.mouse = false;
  dlg().OnVeskDetached();
  loop_.Advance(kBootloaderReturnWaitMs);
  EXPECT_FALSE(dlg().m_mouseChecked);
  EXPECT_EQ(dlg().m_state, 0);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
}

TEST_F(DialogTest, ReceiverWithoutPairedMouseOpensThePairingLock) {
  Create();
  MouseJudged(0x00030015, true);
  receiver_.AddReceiver(kReceiver, kCurrentReceiver);
  EngineArrival(kReceiver);
  EXPECT_EQ(dlg().m_state, 0);
  loop_.Advance(kPairedMouseWaitMs);
  EXPECT_EQ(dlg().m_state, 8);
  EXPECT_EQ(receiver_.lockOpened, std::vector<EngineHandle>{kReceiver});
  EXPECT_TRUE(dlg().m_awaitRepair);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepair));
  // The lock closes before the mouse pairs: it is opened again.
  loop_.PostMessage(kMsgReceiverSide, kReceiverLockClosed, kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(receiver_.lockOpened.size(), 2u);
  // The mouse pairs.
  receiver_.AddPairedMouse(kPaired, kReceiver);
  EngineArrival(kPaired);
  EXPECT_EQ(dlg().m_state, 15);
}

TEST_F(DialogTest, ReceiverGoneForGoodIsForgotten) {
  Create();
  MouseJudged(0x00030015, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EngineState(13);
  EngineRemoval(kReceiver);
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(dlg().m_receiver, 0u);
  EXPECT_EQ(dlg().m_pairedMouse, 0u);
  EXPECT_FALSE(dlg().m_receiverChecked);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
}

TEST_F(DialogTest, FifthReceiverStartIsFinal) {
  Create();
  MouseJudged(0x00030015, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  for (int i = 0; i < 4; ++i) EngineState(12);
  EXPECT_EQ(dlg().m_receiverAttempts, 5);
  EXPECT_EQ(receiver_.updates.size(), 4u);
  EXPECT_EQ(dlg().m_state, 14);
}

TEST_F(DialogTest, SimulatedReceiverFailure) {
  Options opts;
  opts.failDongle = 1;
  Create(opts);
  MouseJudged(0x00030015, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  dlg().m_receiverFailAt = 5;  // the random point, fixed for the test
  for (int i = 0; i < 4; ++i) EngineState(11);
  EXPECT_EQ(dlg().m_receiverAttempts, 1);
  EngineState(11);
  EngineState(11);
  EXPECT_NE(trace_.find("-- Simulate receiver DFU failure"), std::string::npos);
  EXPECT_EQ(dlg().m_receiverAttempts, 2);
  EXPECT_EQ(dlg().m_receiverFailuresLeft, 0);
}

}  // namespace
}  // namespace app
