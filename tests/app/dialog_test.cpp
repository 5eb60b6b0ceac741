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
using S = DialogState;

constexpr EngineHandle kReceiver = 0x11;
constexpr EngineHandle kPaired = 0x22;
constexpr ReceiverFirmware kOldReceiver{1, 0x21};      // 0x00010021: needs the update
constexpr ReceiverFirmware kCurrentReceiver{2, 0x22};  // 0x00020022: current
constexpr uint32_t kOldMouse = 0x00030014;
constexpr uint32_t kCurrentMouse = 0x00030015;

class DialogTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    platform::debugout::setCaptureForTesting([this](std::string_view line) { trace_ += line; });
  }
  void TearDown() override {
    dialog_.reset();
    platform::debugout::setCaptureForTesting({});
    TempHome::TearDown();
  }

  void Create(Options opts = Options()) {
    dialog_.reset();  // a dialog before this one detaches the drivers as it goes
    dialog_ = std::make_unique<CArvexDFUDlg>(
        loop_, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, opts,
        resources_.Finder());
    log_.Watch(*dialog_);
    loop_.SetHandler(dialog_.get());
    dialog_->OnInitDialog();
    loop_.Advance(0);
  }
  CArvexDFUDlg& dlg() { return *dialog_; }
  S state() { return dialog_->state(); }

  // Device events, reported the way the drivers report them.
  IMouseEvents& Mouse() { return *mouse_.events; }
  IReceiverEvents& Engine() { return *receiver_.events; }
  void EngineArrival(EngineHandle h) {
    Engine().postReceiverSideArrival(h);
    loop_.Advance(0);
  }
  void EngineRemoval(EngineHandle h) {
    Engine().postReceiverSideRemoval(h);
    loop_.Advance(0);
  }
  void MouseJudged(uint32_t version, bool current) {
    mouse_.mouse = true;
    Mouse().onMouseJudged(version, current);
    loop_.Advance(0);
  }
  void MouseLeaves() {
    mouse_.mouse = false;
    Mouse().onVeskDetached();
    loop_.Advance(0);
  }
  void MouseBackInBootloader() {
    mouse_.mouse = true;
    Mouse().onVeskBootLoaderAttached();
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
    MouseLeaves();
    loop_.Advance(1000);
    MouseBackInBootloader();
  }
  void OldPairReady() {
    Create();
    MouseJudged(kOldMouse, false);
    ReceiverWithMouse(kOldReceiver);
    ASSERT_EQ(state(), S::Ready);
  }
  int TraceCount(const std::string& what) const {
    int n = 0;
    for (size_t at = trace_.find(what); at != std::string::npos; at = trace_.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  ManualLoop loop_;
  FakeMouse mouse_;
  FakeBackup backup_;
  FakeCompanion companion_;
  FakeReceiver receiver_;
  FakeResources resources_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  StateLog log_;
  std::string trace_;
};

TEST_F(DialogTest, StartsWithNeitherDeviceConnected) {
  Create();
  EXPECT_EQ(state(), S::Check);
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
  // The trace says what Start waits for.
  EXPECT_EQ(TraceCount("  waiting for the mouse and the receiver\n"), 1) << trace_;
  MouseJudged(kOldMouse, false);
  EXPECT_EQ(TraceCount("  waiting for the receiver\n"), 1) << trace_;
}

TEST_F(DialogTest, NormalCourseUpdatesMouseThenReceiver) {
  OldPairReady();
  EXPECT_TRUE(loop_.visible(kIdcStart));
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextReady));

  StartMouseUpdate();
  EXPECT_EQ(companion_.stopped, 1);
  EXPECT_EQ(backup_.taken, 1);
  EXPECT_EQ(mouse_.enterBootloader, 1);
  EXPECT_FALSE(loop_.TimerRunning(kTimerBootloaderReturn));
  EXPECT_EQ(state(), S::SendFirstImage);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextUpdatingMouse));
  EXPECT_EQ(dlg().images().currentSlot(), 1);
  // The start block went out and was accepted; the mouse asks for the next ones.
  EXPECT_EQ(mouse_.blocksSent, 1);
  EXPECT_EQ(loop_.ProgressPos(), 16);
  EXPECT_TRUE(loop_.TimerRunning(kTimerPacket));
  Mouse().onNextBlockRequested(0);
  Mouse().onNextBlockRequested(1);
  EXPECT_EQ(mouse_.blocksSent, 3);
  EXPECT_EQ(loop_.ProgressPos(), 48);

  Mouse().onImageComplete();  // status 2 for slot 1
  EXPECT_EQ(state(), S::SendSecondImage);
  EXPECT_EQ(dlg().images().currentSlot(), 2);
  Mouse().onImageComplete();  // status 2 for slot 2
  EXPECT_EQ(state(), S::AwaitMouseRestart);
  EXPECT_EQ(mouse_.dfuRestarts, 1);
  mouse_.mouse = false;
  Mouse().onVeskBootLoaderDetached();  // expected: the restart
  EXPECT_EQ(state(), S::AwaitMouseRestart);
  MouseJudged(kCurrentMouse, true);  // back in normal mode
  EXPECT_EQ(backup_.restored, 1);
  EXPECT_EQ(loop_.ProgressPos(), 0) << "the receiver update resets the bar";
  EXPECT_EQ(state(), S::StartReceiverUpdate);
  ASSERT_EQ(receiver_.updates.size(), 1u);
  std::ifstream hex(receiver_.updates[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hex), {}), ":00000001FF\n");

  Engine().postReceiverUpdateRunning();
  for (int i = 0; i < 3; ++i) Engine().postReceiverUpdateProgress();
  loop_.Advance(0);
  EXPECT_EQ(loop_.ProgressPos(), 3);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextUpdatingReceiver));
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  EXPECT_TRUE(dlg().updatesDone());

  // The receiver restarts: both handles go, the new ones come.
  EngineRemoval(kReceiver);
  EngineRemoval(kPaired);
  EXPECT_TRUE(loop_.TimerRunning(kTimerReceiverReturn));
  receiver_.AddReceiver(0x33, kCurrentReceiver);
  receiver_.AddPairedMouse(0x44, 0x33);
  EngineArrival(0x33);
  EngineArrival(0x44);
  loop_.Advance(10000);  // leftover timers change nothing

  EXPECT_EQ(state(), S::UpToDate);
  EXPECT_EQ(loop_.text(kIdcInstructions), "Your device is up to date.");
  EXPECT_TRUE(loop_.visible(kIdcClose));
  EXPECT_FALSE(loop_.visible(kIdcProgress));
  const std::vector<S> expected = {S::Check,
                                   S::Check,
                                   S::JudgeReceiver,
                                   S::Check,
                                   S::Ready,
                                   S::Start,
                                   S::EnterBootloader,
                                   S::SendFirstImage,
                                   S::SendSecondImage,
                                   S::AwaitMouseRestart,
                                   S::RestoreProfiles,
                                   S::Start,
                                   S::StartReceiverUpdate,
                                   S::ReceiverUpdating,
                                   S::ReceiverProgress,
                                   S::ReceiverProgress,
                                   S::ReceiverProgress,
                                   S::ReceiverUpdated,
                                   S::JudgeReceiver,
                                   S::Check,
                                   S::EnsurePaired,
                                   S::UpToDate};
  EXPECT_EQ(log_.states, expected);
  EXPECT_EQ(companion_.stopped, 1);

  EXPECT_TRUE(dlg().OnOK());
  EXPECT_TRUE(loop_.finished());
  EXPECT_EQ(companion_.restarted, 1);
}

TEST_F(DialogTest, NothingToUpdateEndsUpToDateWithoutStart) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kCurrentReceiver);
  EXPECT_EQ(log_.states, (std::vector<S>{S::Check, S::Check, S::JudgeReceiver, S::Check,
                                         S::EnsurePaired, S::UpToDate}));
  EXPECT_EQ(loop_.text(kIdcInstructions), "Your device is up to date.");
  EXPECT_TRUE(loop_.visible(kIdcClose));
  EXPECT_FALSE(loop_.visible(kIdcStart));
  EXPECT_EQ(companion_.stopped, 0);
}

TEST_F(DialogTest, MouseJudgementFollowsTheOptions) {
  struct Case {
    const char* name;
    Options opts;
    uint32_t version;
    bool current;
    bool upToDate;
    bool repairing;
  };
  Options skip, force;
  skip.skipMouse = true;
  force.force = true;
  for (const Case& c :
       {Case{"old", {}, kOldMouse, false, false, false},
        Case{"current", {}, kCurrentMouse, true, true, false},
        Case{"/SKIPMOUSE", skip, kOldMouse, false, true, false},
        Case{"/FORCE", force, kCurrentMouse, true, false, false},
        Case{"3.2.19 re-pairs", {}, 0x00020013, false, false, true},
        Case{"3.2.20 does not", {}, 0x00020014, false, false, false},
        // Not updated, so its old firmware asks for no new pairing.
        Case{"/SKIPMOUSE keeps 3.2.19 paired", skip, 0x00020013, false, true, false}}) {
    SCOPED_TRACE(c.name);
    Create(c.opts);
    MouseJudged(c.version, c.current);
    EXPECT_TRUE(dlg().mouseChecked());
    EXPECT_EQ(dlg().mouseUpToDate(), c.upToDate);
    EXPECT_EQ(dlg().forceRepairing(), c.repairing);
  }
}

TEST_F(DialogTest, MouseFoundInBootloaderIsUpdatedWithoutBackup) {
  Create();
  MouseBackInBootloader();
  ReceiverWithMouse(kOldReceiver);
  EXPECT_EQ(state(), S::Ready);
  EXPECT_TRUE(dlg().bootloaderSeen() && dlg().forceRepairing());
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(state(), S::SendFirstImage);
  EXPECT_FALSE(log_.Reached(S::EnterBootloader));
  EXPECT_EQ(backup_.taken, 0);
  EXPECT_EQ(companion_.stopped, 1);
  EXPECT_EQ(receiver_.disconnected, std::vector<EngineHandle>{kPaired}) << "re-pairing unpairs";
}

TEST_F(DialogTest, CloseRules) {
  Create();
  // No mouse: closing is always allowed.
  EXPECT_TRUE(dlg().CloseAllowed());
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  ASSERT_EQ(state(), S::Ready);
  EXPECT_TRUE(dlg().CloseAllowed());

  StartMouseUpdate();
  ASSERT_EQ(state(), S::SendFirstImage);
  EXPECT_FALSE(dlg().OnCancel()) << "Escape during the mouse update";
  EXPECT_FALSE(dlg().OnOK());
  EXPECT_FALSE(loop_.finished());
  EXPECT_EQ(companion_.restarted, 0);
}

// The receiver's update job runs on its own, whether the mouse is on its cable or not:
// closing (Escape, Ctrl-C) is refused from its start to its outcome.
TEST_F(DialogTest, CloseRefusedWhileTheReceiverIsWrittenWithTheMouseOffItsCable) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kOldReceiver);
  ASSERT_EQ(state(), S::Ready);
  dlg().OnStartClicked();
  loop_.Advance(0);
  ASSERT_EQ(state(), S::StartReceiverUpdate);
  ASSERT_EQ(receiver_.updates.size(), 1u);
  MouseLeaves();
  ASSERT_FALSE(mouse_.HasMouse());
  const struct {
    void (IReceiverEvents::*event)();
    S state;
  } steps[] = {{nullptr, S::StartReceiverUpdate},
               {&IReceiverEvents::postReceiverUpdateRunning, S::ReceiverUpdating},
               {&IReceiverEvents::postReceiverUpdateProgress, S::ReceiverProgress}};
  for (const auto& step : steps) {
    if (step.event != nullptr) (Engine().*step.event)();
    loop_.Advance(0);
    ASSERT_EQ(state(), step.state);
    EXPECT_FALSE(dlg().CloseAllowed()) << step.state;
    EXPECT_FALSE(dlg().OnCancel()) << step.state;
    EXPECT_FALSE(dlg().OnOK()) << step.state;
  }
  EXPECT_FALSE(loop_.finished());
  // The job's outcome ends the refusal: a failure offers Start again.
  Engine().postReceiverUpdateFailed();
  loop_.Advance(0);
  EXPECT_TRUE(dlg().CloseAllowed()) << state();
}

// A device paired to the receiver that is not the mouse (another name) leaves the receiver
// to be judged by its firmware once the wait for the paired mouse is over.
TEST_F(DialogTest, ForeignPairedDeviceLeavesTheReceiverJudgedByItsFirmware) {
  constexpr EngineHandle kOther = 0x23;
  for (bool mouseFollows : {false, true}) {
    SCOPED_TRACE(mouseFollows ? "the mouse is announced after it" : "only the other device");
    Create();
    MouseJudged(kOldMouse, false);
    receiver_.AddReceiver(kReceiver, kOldReceiver);
    receiver_.devices[kOther] = {ReceiverSideDevice::Kind::Other, kReceiver, false};
    EngineArrival(kReceiver);
    EngineArrival(kOther);
    EXPECT_FALSE(dlg().receiverChecked());
    EXPECT_TRUE(dlg().foreignDevicePaired());
    if (mouseFollows) {
      receiver_.AddPairedMouse(kPaired, kReceiver);
      EngineArrival(kPaired);
      EXPECT_EQ(dlg().pairedMouse(), kPaired);
    } else {
      loop_.Advance(kPairedMouseWaitMs);
      EXPECT_EQ(dlg().pairedMouse(), 0u);
      EXPECT_TRUE(dlg().forceRepairing()) << "no mouse paired: it pairs after the update";
    }
    EXPECT_TRUE(dlg().receiverChecked());
    EXPECT_EQ(state(), S::Ready);
  }
}

TEST_F(DialogTest, EscapeInStateThreeClosesAndRestartsCompanion) {
  OldPairReady();
  EXPECT_TRUE(dlg().OnCancel());
  EXPECT_TRUE(loop_.finished());
  EXPECT_EQ(loop_.result(), kIdCancel);
  EXPECT_EQ(companion_.restarted, 1);
}

TEST_F(DialogTest, FiveMouseFailuresEndTheProcessTenSecondsLater) {
  OldPairReady();
  StartMouseUpdate();
  ASSERT_EQ(state(), S::SendFirstImage);
  // Every attempt sends one block and then hears nothing: the packet timer retries.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    loop_.Advance(kPacketTimeoutMs);
    EXPECT_EQ(dlg().mouseRetries(), attempt);
    EXPECT_EQ(state(), S::SendFirstImage);
  }
  loop_.Advance(kPacketTimeoutMs);
  EXPECT_EQ(dlg().mouseRetries(), 5);
  EXPECT_EQ(state(), S::Failed);
  EXPECT_TRUE(FinalErrorShown());
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextFailure));
  EXPECT_EQ(mouse_.dfuRestarts, 1);
  EXPECT_EQ(log_.Count(S::SendFirstImage), 5);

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

// The restart that ends the mouse update, or the mouse's return after it, can go wrong; the
// dialog never waits for it without end.
TEST_F(DialogTest, MouseOverdueAfterItsRestartIsRestartedOrReadAgain) {
  OldPairReady();
  StartMouseUpdate();
  Mouse().onImageComplete();
  Mouse().onImageComplete();
  ASSERT_EQ(state(), S::AwaitMouseRestart);
  EXPECT_EQ(mouse_.dfuRestarts, 1);

  // The restart never reached the mouse: it is still there in its bootloader.
  loop_.Advance(kMouseRestartWaitMs - 1);
  EXPECT_EQ(mouse_.dfuRestarts, 1);
  loop_.Advance(1);
  EXPECT_EQ(mouse_.dfuRestarts, 2);
  EXPECT_EQ(dlg().mouseRetries(), 1);
  EXPECT_EQ(state(), S::AwaitMouseRestart);

  // The second one did. The mouse comes back in normal mode, but could not be read.
  mouse_.mouse = false;
  Mouse().onVeskBootLoaderDetached();
  loop_.Advance(0);
  mouse_.mouse = true;
  const int replays = mouse_.replays;
  loop_.Advance(kMouseRestartWaitMs);
  EXPECT_EQ(mouse_.replays, replays + 1);
  EXPECT_EQ(mouse_.dfuRestarts, 2);
  EXPECT_EQ(dlg().mouseRetries(), 2);
  MouseJudged(kCurrentMouse, true);  // read this time
  EXPECT_EQ(backup_.restored, 1);
  EXPECT_FALSE(loop_.TimerRunning(kTimerMouseRestart));
  EXPECT_EQ(dlg().mouseRetries(), 2);
}

TEST_F(DialogTest, MouseThatNeverComesBackAfterItsRestartEndsInTheFailure) {
  OldPairReady();
  StartMouseUpdate();
  Mouse().onImageComplete();
  Mouse().onImageComplete();
  mouse_.mouse = false;
  Mouse().onVeskBootLoaderDetached();  // the restart, as expected; then nothing
  loop_.Advance(0);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    loop_.Advance(kMouseRestartWaitMs);
    EXPECT_EQ(dlg().mouseRetries(), attempt);
    EXPECT_EQ(state(), S::AwaitMouseRestart);
  }
  EXPECT_EQ(mouse_.dfuRestarts, 1) << "nothing to restart without a mouse";
  loop_.Advance(kMouseRestartWaitMs);
  EXPECT_EQ(state(), S::Failed);
  EXPECT_TRUE(FinalErrorShown());
  EXPECT_TRUE(dlg().CloseAllowed());
}

TEST_F(DialogTest, RefusedBlocksRetryAfterTwoSeconds) {
  OldPairReady();
  mouse_.blocksSucceed = false;
  StartMouseUpdate();
  loop_.Advance(kDfuRetryDelayMs - 1);
  EXPECT_EQ(dlg().mouseRetries(), 0);
  loop_.Advance(1);
  EXPECT_EQ(dlg().mouseRetries(), 1);
  EXPECT_EQ(TraceCount("CArvexDFUDlg::RetryDfu\n"), 1);
}

// An error status late in a block's wait: the retry delay and the packet time-out fall due
// together, and the attempt counts once.
TEST_F(DialogTest, ErrorStatusAtTheEndOfAWaitRetriesOnce) {
  OldPairReady();
  StartMouseUpdate();
  ASSERT_TRUE(loop_.TimerRunning(kTimerPacket));
  loop_.Advance(kPacketTimeoutMs - kDfuRetryDelayMs);
  Mouse().onDfuError();
  loop_.Advance(kDfuRetryDelayMs);
  EXPECT_EQ(TraceCount("CArvexDFUDlg::RetryDfu\n"), 1);
  EXPECT_EQ(dlg().mouseRetries(), 1);
  EXPECT_EQ(state(), S::SendFirstImage);
  EXPECT_TRUE(loop_.TimerRunning(kTimerPacket)) << "the new attempt's block";
}

TEST_F(DialogTest, DfuFeatureLookup) {
  struct Case {
    DfuAccess lookup;
    S endState;
    int retries;
  };
  for (const Case& c : {Case{DfuAccess::NoAnswer, S::Failed, kMaxMouseRetries},
                        Case{DfuAccess::Absent, S::SendFirstImage, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.lookup));
    ResetFinalErrorShownForTesting();
    mouse_.dfuLookup = c.lookup;
    OldPairReady();
    StartMouseUpdate();
    loop_.Advance(kMaxMouseRetries * kDfuRetryDelayMs);
    EXPECT_EQ(state(), c.endState);
    EXPECT_EQ(dlg().mouseRetries(), c.retries);
    EXPECT_EQ(mouse_.blocksSent, 0);
    // A mouse that went silent must not hold the dialog (and its Close) for ever.
    EXPECT_EQ(dlg().CloseAllowed(), c.endState == S::Failed);
    loop_.KillTimer(kTimerExitCountdown);
  }
}

// The request to enter the bootloader failed. Either the mouse went all the same (only
// its answer was lost) or it is still there in normal mode; either way the failure counts
// once, and the request is repeated only while the dialog still waits for that mouse.
TEST_F(DialogTest, FailedBootloaderEntry) {
  OldPairReady();
  dlg().OnStartClicked();
  loop_.Advance(0);
  ASSERT_EQ(state(), S::EnterBootloader);

  // The mouse stays: after the pause it is asked again, and the backup taken again.
  Mouse().onBootloaderEntryFailed();
  loop_.Advance(0);
  EXPECT_EQ(dlg().mouseRetries(), 1);
  EXPECT_EQ(mouse_.enterBootloader, 1);
  loop_.Advance(kBootloaderEntryRetryDelayMs);
  EXPECT_EQ(mouse_.enterBootloader, 2);
  EXPECT_EQ(backup_.taken, 2);
  EXPECT_EQ(state(), S::EnterBootloader);

  // It fails again, but the mouse was on its way: it leaves and returns in its bootloader
  // before the pause is over. Nothing asks it again.
  Mouse().onBootloaderEntryFailed();
  loop_.Advance(0);
  MouseLeaves();
  MouseBackInBootloader();
  loop_.Advance(kBootloaderEntryRetryDelayMs);
  EXPECT_EQ(dlg().mouseRetries(), 2);
  EXPECT_EQ(mouse_.enterBootloader, 2);
  EXPECT_EQ(state(), S::SendFirstImage);
  const auto firstTransfer = std::find(log_.states.begin(), log_.states.end(), S::SendFirstImage);
  EXPECT_EQ(std::find(firstTransfer, log_.states.end(), S::EnterBootloader), log_.states.end());
}

TEST_F(DialogTest, FifthFailedBootloaderEntryIsFinal) {
  OldPairReady();
  dlg().OnStartClicked();
  loop_.Advance(0);
  for (int i = 1; i < kMaxMouseRetries; ++i) {
    Mouse().onBootloaderEntryFailed();
    loop_.Advance(kBootloaderEntryRetryDelayMs);
    ASSERT_EQ(state(), S::EnterBootloader);
  }
  Mouse().onBootloaderEntryFailed();
  loop_.Advance(0);
  EXPECT_EQ(state(), S::Failed);
  EXPECT_EQ(mouse_.enterBootloader, kMaxMouseRetries);
  EXPECT_FALSE(mouse_.events->acceptsMouse()) << "no mouse is taken up after the last failure";
}

TEST_F(DialogTest, MissingImageShowsTheFailureScreen) {
  resources_.Remove(2001);
  Create();
  EXPECT_EQ(state(), S::Failed);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextFailure));
  loop_.Advance(10000);
  EXPECT_TRUE(loop_.quit());
}

TEST_F(DialogTest, MouseNotBackInBootloaderReturnsToStateZero) {
  OldPairReady();
  dlg().OnStartClicked();
  loop_.Advance(0);
  ASSERT_EQ(state(), S::EnterBootloader);
  MouseLeaves();
  loop_.Advance(kBootloaderReturnWaitMs);
  EXPECT_FALSE(dlg().mouseChecked());
  EXPECT_EQ(state(), S::Check);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
}

TEST_F(DialogTest, ReceiverWithoutPairedMouseOpensThePairingLock) {
  Create();
  MouseJudged(kCurrentMouse, true);
  receiver_.AddReceiver(kReceiver, kCurrentReceiver);
  EngineArrival(kReceiver);
  EXPECT_EQ(state(), S::Check);
  loop_.Advance(kPairedMouseWaitMs);
  EXPECT_EQ(state(), S::EnsurePaired);
  EXPECT_EQ(receiver_.lockOpened, std::vector<EngineHandle>{kReceiver});
  EXPECT_TRUE(dlg().awaitRepair());
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepair));
  // The lock closes before the mouse pairs: it is opened again.
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(receiver_.lockOpened.size(), 2u);
  // The mouse pairs.
  receiver_.AddPairedMouse(kPaired, kReceiver);
  EngineArrival(kPaired);
  EXPECT_EQ(state(), S::UpToDate);
}

TEST_F(DialogTest, ReceiverGoneForGoodIsForgotten) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  Engine().postReceiverUpdateRunning();
  EngineRemoval(kReceiver);
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(dlg().receiver(), 0u);
  EXPECT_EQ(dlg().pairedMouse(), 0u);
  EXPECT_FALSE(dlg().receiverChecked());
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
}

// A start the engine runs no job for (a job still ending) is no attempt: the fifth start
// still comes only after four jobs.
TEST_F(DialogTest, StartThatRunsNoJobIsNoAttempt) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kOldReceiver);
  receiver_.startsJobs = false;
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(receiver_.updates.size(), 1u);
  EXPECT_EQ(dlg().receiverAttempts(), 0);
  EXPECT_EQ(TraceCount("  no update job started; attempt 1 not counted\n"), 1);
  // The job that was running ends; the next start is the first attempt.
  receiver_.startsJobs = true;
  Engine().postReceiverUpdateFailed();
  loop_.Advance(0);
  ASSERT_EQ(state(), S::Ready);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiverAttempts(), 1);
}

// Each failed receiver update returns to Start; every start is an attempt, and the fifth
// ends in the failure state. A current mouse is not touched on the way.
TEST_F(DialogTest, FailedReceiverUpdatesUntilTheFifthStart) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kOldReceiver);
  for (int start = 1; start < kMaxReceiverAttempts; ++start) {
    ASSERT_EQ(state(), S::Ready);
    dlg().OnStartClicked();
    loop_.Advance(0);
    EXPECT_TRUE(log_.InOrder({S::Start, S::StartReceiverUpdate}));
    ASSERT_EQ(receiver_.updates.size(), static_cast<size_t>(start));
    Engine().postReceiverUpdateFailed();
    loop_.Advance(0);
  }
  EXPECT_EQ(companion_.stopped, 0);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiverAttempts(), kMaxReceiverAttempts);
  EXPECT_EQ(receiver_.updates.size(), 4u);
  EXPECT_EQ(state(), S::Failed);
}

// From a current mouse and an old receiver with its mouse to the receiver update running.
class ReceiverUpdateTest : public DialogTest {
 protected:
  static constexpr EngineHandle kBootloader = 0x55;
  static constexpr EngineHandle kRestarted = 0x66, kRestartedMouse = 0x77;
  void StartReceiverUpdate() {
    Create();
    MouseJudged(kCurrentMouse, true);
    ReceiverWithMouse(kOldReceiver);
    dlg().OnStartClicked();
    loop_.Advance(0);
    ASSERT_EQ(receiver_.updates.size(), 1u);
    Engine().postReceiverUpdateRunning();
    loop_.Advance(0);
    // The engine switches the receiver into its bootloader; the old receiver's removal is
    // reported only when the job ends.
    receiver_.AddReceiver(kBootloader, {}, ReceiverSideDevice::Kind::ReceiverBootloader);
    EngineArrival(kBootloader);
    for (int i = 0; i < 3; ++i) Engine().postReceiverUpdateProgress();
    loop_.Advance(0);
  }
  void Restarted(ReceiverFirmware fw = kCurrentReceiver) {
    receiver_.AddReceiver(kRestarted, fw);
    receiver_.AddPairedMouse(kRestartedMouse, kRestarted);
    EngineArrival(kRestarted);
    EngineArrival(kRestartedMouse);
  }
  void Gone(EngineHandle h) {
    receiver_.devices.erase(h);
    EngineRemoval(h);
  }
};

TEST_F(ReceiverUpdateTest, BootloaderOfASuccessfulUpdateLeavesAndTheReceiverComesBack) {
  StartReceiverUpdate();
  EXPECT_EQ(dlg().receiver(), kReceiver) << "the bootloader waits";
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  Gone(kReceiver);  // the job's deferred removal
  Gone(kBootloader);
  Restarted();
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(state(), S::UpToDate);
  EXPECT_FALSE(log_.Reached(S::ReceiverInBootloader));
  EXPECT_EQ(receiver_.updates.size(), 1u);
}

// /FAILDONGLE=1: the engine's job cannot be stopped, so the failure waits for the job's end
// and the next attempt is a job of its own, after Start as for any failed job. The receiver
// that job left behind still counts as needing the update, whatever firmware it reports.
TEST_F(ReceiverUpdateTest, SimulatedReceiverFailureWaitsForTheJobAndStartsAJobOfItsOwn) {
  Options opts;
  opts.failDongle = 1;
  Create(opts);
  dlg().SetRandomForTesting([] { return 105; });  // fails at 5 percent
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse(kOldReceiver);
  dlg().OnStartClicked();
  loop_.Advance(0);
  Engine().postReceiverUpdateRunning();
  for (int i = 0; i < 4; ++i) Engine().postReceiverUpdateProgress();
  loop_.Advance(0);
  EXPECT_EQ(loop_.ProgressPos(), 4);
  for (int i = 0; i < 10; ++i) Engine().postReceiverUpdateProgress();
  loop_.Advance(0);
  EXPECT_EQ(TraceCount("-- Simulate receiver DFU failure at 5 percent \n"), 1);
  EXPECT_EQ(receiver_.updates.size(), 1u) << "nothing is started while the job runs";
  EXPECT_EQ(dlg().receiverAttempts(), 1);

  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  EXPECT_FALSE(dlg().updatesDone());
  Gone(kReceiver);
  Restarted();
  loop_.Advance(kReceiverReturnWaitMs);
  ASSERT_EQ(state(), S::Ready);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiverAttempts(), 2);
  EXPECT_EQ(receiver_.updates.size(), 2u);
  EXPECT_EQ(dlg().failureSimulation().receiverFailuresLeft(), 0);

  Engine().postReceiverUpdateRunning();
  for (int i = 0; i < 10; ++i) Engine().postReceiverUpdateProgress();
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  EXPECT_TRUE(dlg().updatesDone()) << "one failure only";
}

// The job reported success, but the bootloader never started the application (its last
// answer was lost or refused): the receiver stays in its bootloader and is updated again,
// never offered a pairing it cannot do.
TEST_F(ReceiverUpdateTest, BootloaderThatStaysAfterASuccessfulUpdateIsUpdatedAgain) {
  StartReceiverUpdate();
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  Gone(kReceiver);  // the job's deferred removal; the bootloader stays
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(dlg().receiver(), kBootloader);
  EXPECT_TRUE(log_.Reached(S::ReceiverInBootloader));
  EXPECT_FALSE(log_.Reached(S::EnsurePaired));
  ASSERT_EQ(state(), S::Ready);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(receiver_.updates.size(), 2u);
  EXPECT_EQ(state(), S::StartReceiverUpdate);
}

// The restarted receiver and its mouse are back before the engine reports the old
// receiver's removal: they are taken up when it comes, not ignored for ever.
TEST_F(ReceiverUpdateTest, ReceiverBackBeforeTheOldOnesRemovalIsTakenUp) {
  StartReceiverUpdate();
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  Gone(kBootloader);
  Restarted();
  EXPECT_EQ(dlg().receiver(), kReceiver);
  Gone(kReceiver);
  EXPECT_EQ(dlg().receiver(), kRestarted);
  EXPECT_EQ(dlg().pairedMouse(), kRestartedMouse);
  EXPECT_EQ(state(), S::UpToDate);
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(state(), S::UpToDate);
}

// A failed update leaves the receiver in its bootloader, which arrived while the old
// receiver was held: it is heard of again, and the retry updates it.
TEST_F(ReceiverUpdateTest, BootloaderLeftByAFailedUpdateIsRetried) {
  StartReceiverUpdate();
  // The job's end: its status and the old receiver's removal, back to back.
  Engine().postReceiverUpdateFailed();
  receiver_.devices.erase(kReceiver);
  Engine().postReceiverSideRemoval(kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiver(), 0u);
  // Start offered meanwhile, and pressed, costs no attempt while no receiver is there.
  ASSERT_TRUE(loop_.visible(kIdcStart));
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiverAttempts(), 1);
  EXPECT_EQ(receiver_.updates.size(), 1u);
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));

  loop_.Advance(kReceiverReturnWaitMs);  // the bootloader stayed
  EXPECT_EQ(dlg().receiver(), kBootloader);
  EXPECT_TRUE(log_.Reached(S::ReceiverInBootloader));
  ASSERT_EQ(state(), S::Ready);
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(dlg().receiverAttempts(), 2);
  EXPECT_EQ(receiver_.updates.size(), 2u);
  EXPECT_EQ(state(), S::StartReceiverUpdate);
}

// After a failure the bootloader starts anew (its application is gone): the new one is
// taken up as it arrives.
TEST_F(ReceiverUpdateTest, BootloaderThatRestartsAfterAFailureIsTakenUpAsItArrives) {
  StartReceiverUpdate();
  Engine().postReceiverUpdateFailed();
  loop_.Advance(0);
  Gone(kReceiver);
  Gone(kBootloader);
  receiver_.AddReceiver(0x88, {}, ReceiverSideDevice::Kind::ReceiverBootloader);
  EngineArrival(0x88);
  EXPECT_EQ(dlg().receiver(), 0x88u);
  EXPECT_EQ(state(), S::Ready);
  loop_.Advance(kReceiverReturnWaitMs);
  EXPECT_EQ(dlg().receiver(), 0x88u);
}

// The dialog unpaired the mouse at Start: the restarted receiver cannot announce it, so
// it is judged at once instead of after the paired mouse's wait.
TEST_F(DialogTest, ReceiverWhoseMouseTheDialogUnpairedIsJudgedAtOnce) {
  Create();
  MouseJudged(kCurrentMouse, true);
  ReceiverWithMouse({1, 0x20});  // below 0x00010021: the mouse pairs again
  ASSERT_TRUE(dlg().forceRepairing());
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_EQ(receiver_.disconnected, std::vector<EngineHandle>{kPaired});
  Engine().postReceiverUpdateRunning();
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  receiver_.devices.erase(kReceiver);
  receiver_.devices.erase(kPaired);
  EngineRemoval(kPaired);
  EngineRemoval(kReceiver);
  receiver_.AddReceiver(0x33, kCurrentReceiver);
  EngineArrival(0x33);
  EXPECT_EQ(state(), S::EnsurePaired);
  EXPECT_EQ(receiver_.lockOpened, std::vector<EngineHandle>{0x33});
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepair));
}

TEST_F(DialogTest, PairingLockReopensABoundedNumberOfTimes) {
  Create();
  MouseJudged(kCurrentMouse, true);
  receiver_.AddReceiver(kReceiver, kCurrentReceiver);
  EngineArrival(kReceiver);
  loop_.Advance(kPairedMouseWaitMs);
  ASSERT_EQ(state(), S::EnsurePaired);
  for (int closed = 1; closed < kMaxPairingLockOpenings; ++closed) {
    Engine().postPairingLockClosed(kReceiver);
    loop_.Advance(0);
    EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(closed + 1));
  }
  EXPECT_FALSE(loop_.visible(kIdcStart));
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(kMaxPairingLockOpenings));
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepairFailed));
  EXPECT_TRUE(loop_.visible(kIdcStart));
  EXPECT_TRUE(dlg().CloseAllowed());
  EXPECT_TRUE(dlg().pairingGaveUp()) << "what ends an unattended run";
  loop_.Advance(60000);
  EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(kMaxPairingLockOpenings));

  // Start opens it again, for as many rounds; this time the mouse pairs.
  dlg().OnStartClicked();
  loop_.Advance(0);
  EXPECT_FALSE(dlg().pairingGaveUp());
  EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(kMaxPairingLockOpenings + 1));
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepair));
  receiver_.AddPairedMouse(kPaired, kReceiver);
  EngineArrival(kPaired);
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(state(), S::UpToDate);
}

// A receiver's notification that its lock closed can be lost: once the lock's time and a
// margin are over, the dialog takes the lock as closed, on the same path as a reported
// closing, so an unattended run still ends.
TEST_F(DialogTest, PairingLockWhoseClosingIsNeverReportedIsTakenAsClosed) {
  Create();
  MouseJudged(kCurrentMouse, true);
  receiver_.AddReceiver(kReceiver, kCurrentReceiver);
  EngineArrival(kReceiver);
  loop_.Advance(kPairedMouseWaitMs);
  ASSERT_EQ(state(), S::EnsurePaired);
  constexpr int64_t kBound = kPairingLockOpenMs + kPairingLockCloseMarginMs;
  for (int opened = 1; opened < kMaxPairingLockOpenings; ++opened) {
    loop_.Advance(kBound - 1);
    EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(opened)) << "not before its time";
    loop_.Advance(1);
    EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(opened + 1));
  }
  loop_.Advance(kBound);
  EXPECT_EQ(receiver_.lockOpened.size(), static_cast<size_t>(kMaxPairingLockOpenings));
  EXPECT_TRUE(dlg().pairingGaveUp()) << "what ends an unattended run";
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextRepairFailed));
  EXPECT_EQ(TraceCount("the pairing lock's closing was not reported within 35 s: taken as "
                       "closed"),
            kMaxPairingLockOpenings)
      << trace_;
  EXPECT_FALSE(loop_.TimerRunning(kTimerPairingLockOverdue));
}

// A reported closing ends that opening's wait: the timer neither counts it a second time
// nor cuts the next opening short; nor does it outlive the last opening or the pairing.
TEST_F(DialogTest, AReportedLockClosingEndsTheWaitForIt) {
  Create();
  MouseJudged(kCurrentMouse, true);
  receiver_.AddReceiver(kReceiver, kCurrentReceiver);
  EngineArrival(kReceiver);
  loop_.Advance(kPairedMouseWaitMs);
  ASSERT_EQ(receiver_.lockOpened.size(), 1u);
  constexpr int64_t kBound = kPairingLockOpenMs + kPairingLockCloseMarginMs;
  loop_.Advance(kBound - 1000);
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  ASSERT_EQ(receiver_.lockOpened.size(), 2u);
  // Past the first opening's bound: the second opening runs its full time.
  loop_.Advance(kBound - 1);
  EXPECT_EQ(receiver_.lockOpened.size(), 2u);
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  ASSERT_TRUE(dlg().pairingGaveUp());
  EXPECT_FALSE(loop_.TimerRunning(kTimerPairingLockOverdue));
  loop_.Advance(kBound);
  EXPECT_EQ(TraceCount("the mouse did not pair while the lock was open"), 1) << trace_;

  // Start opens it again; the mouse pairs, and its lock's closing is never reported.
  dlg().OnStartClicked();
  loop_.Advance(0);
  ASSERT_EQ(receiver_.lockOpened.size(), 4u);
  receiver_.AddPairedMouse(kPaired, kReceiver);
  EngineArrival(kPaired);
  EXPECT_EQ(state(), S::UpToDate);
  EXPECT_FALSE(loop_.TimerRunning(kTimerPairingLockOverdue));
  EXPECT_EQ(TraceCount("was not reported"), 0) << trace_;
}

// A lock closing that the dialog did not open (another program, or at start) moves nothing.
TEST_F(DialogTest, LockTheDialogDidNotOpenIsNotFollowed) {
  Create();
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  ASSERT_EQ(state(), S::Ready);
  Engine().postPairingLockClosed(kReceiver);
  loop_.Advance(0);
  EXPECT_EQ(state(), S::Ready);
  EXPECT_TRUE(receiver_.lockOpened.empty());
}

TEST_F(DialogTest, SimulatedMouseFailureFailsOneBlockOnce) {
  Options opts;
  opts.failMouse = 1;
  Create(opts);
  // The point is (random % 100) percent of the progress total: here the very start.
  dlg().SetRandomForTesting([] { return 100; });
  MouseJudged(kOldMouse, false);
  ReceiverWithMouse(kOldReceiver);
  StartMouseUpdate();
  EXPECT_EQ(TraceCount("-- Simulate mouse DFU failure at 0 percent \n"), 1);
  EXPECT_EQ(mouse_.blocksSent, 1) << "the block went out all the same";
  // The status reports of the failed attempt are ignored.
  Mouse().onNextBlockRequested(0);
  EXPECT_EQ(mouse_.blocksSent, 1);
  loop_.Advance(kDfuRetryDelayMs);
  EXPECT_EQ(dlg().mouseRetries(), 1);
  EXPECT_EQ(mouse_.blocksSent, 2);
  Mouse().onNextBlockRequested(0);
  EXPECT_EQ(mouse_.blocksSent, 3);
  EXPECT_EQ(dlg().failureSimulation().mouseFailuresLeft(), 0);
}

TEST(FailureSimulationTest, MousePointIsAPercentageOfTheTotalOnABlock) {
  struct Case {
    int random;
    uint32_t failsAtBlockFrom;  // the first progress position whose block fails
  };
  // Progress total 1000, of which the blocks reach position 800 before their last one; a
  // block at position p fails once the point is no further than p + 16.
  for (const Case& c : {Case{0, 0}, Case{250, 496}, Case{70, 688}, Case{90, 784}, Case{99, 784}}) {
    SCOPED_TRACE(c.random);
    FailureSimulation failures(1, 0, [&] { return c.random; });
    failures.ChooseMousePoint(1000, 800);
    for (uint32_t at = 0; at < c.failsAtBlockFrom; at += kPacketSize) {
      ASSERT_FALSE(failures.MouseBlockFails(at)) << at;
    }
    EXPECT_TRUE(failures.MouseBlockFails(c.failsAtBlockFrom));
    EXPECT_TRUE(failures.mouseFailurePending());
    EXPECT_FALSE(failures.MouseBlockFails(c.failsAtBlockFrom + kPacketSize)) << "once only";
  }
}

TEST(FailureSimulationTest, ReceiverPointIsAProgressEvent) {
  for (auto [random, failsAt] : {std::pair{5, 4}, std::pair{199, 98}, std::pair{100, 0}}) {
    SCOPED_TRACE(random);
    FailureSimulation failures(0, 1, [&] { return random; });
    failures.ChooseReceiverPoint();
    for (int at = 0; at < failsAt; ++at) ASSERT_FALSE(failures.ReceiverProgressFails(at)) << at;
    EXPECT_TRUE(failures.ReceiverProgressFails(failsAt));
    EXPECT_EQ(failures.receiverFailuresLeft(), 0);
  }
}

// The drivers report from the device library's and the engine's threads, which outlive
// the dialog: it detaches them before it goes.
TEST_F(DialogTest, DetachesItsDriversWhenItGoes) {
  Create();
  dialog_.reset();
  EXPECT_EQ(mouse_.detached, 1);
  EXPECT_EQ(receiver_.detached, 1);
  EXPECT_EQ(mouse_.events, nullptr);
  EXPECT_EQ(receiver_.events, nullptr);
}

}  // namespace
}  // namespace app
