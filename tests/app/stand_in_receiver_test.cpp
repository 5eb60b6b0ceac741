// The stand-in receiver with the dialog: every receiver update it is asked for ends in a
// state, as the engine's would.
#include "app/stand_in_receiver.h"

#include "app/message_loop.h"
#include "fake_drivers.h"
#include "fake_resources.h"
#include "platform/debugout.h"
#include "test_env.h"

namespace app {
namespace {

using S = DialogState;

class StandInReceiverTest : public app_test::TempHome {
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
  // A mouse that needs nothing (it is skipped), and the options given.
  void Run(Options opts) {
    opts.skipMouse = true;
    dialog_ = std::make_unique<CArvexDFUDlg>(
        loop_, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, opts,
        resources_.Finder());
    dialog_->SetRandomForTesting([] { return 5; });
    log_.Watch(*dialog_);
    loop_.SetHandler(dialog_.get());
    dialog_->OnInitDialog();
    mouse_.mouse = true;
    mouse_.events->onMouseJudged(0x00030015, true);
    loop_.Advance(0);
    if (loop_.visible(kIdcStart)) dialog_->OnStartClicked();
    loop_.Advance(0);
  }

  ManualLoop loop_;
  app_test::FakeMouse mouse_;
  app_test::FakeBackup backup_;
  app_test::FakeCompanion companion_;
  StandInReceiverDriver receiver_;
  app_test::FakeResources resources_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  app_test::StateLog log_;
  std::string trace_;
};

TEST_F(StandInReceiverTest, CurrentReceiverWithItsMouseNeedsNothing) {
  Run(Options());
  EXPECT_EQ(dialog_->state(), S::UpToDate);
  EXPECT_EQ(receiver_.updatesStarted(), 0);
}

TEST_F(StandInReceiverTest, ForcedUpdateRunsAsTheEngineReportsOne) {
  Options opts;
  opts.force = true;
  Run(opts);
  EXPECT_EQ(dialog_->state(), S::UpToDate);
  EXPECT_EQ(receiver_.updatesStarted(), 1);
  EXPECT_EQ(dialog_->receiverAttempts(), 1);
  EXPECT_TRUE(
      log_.InOrder({S::StartReceiverUpdate, S::ReceiverUpdating, S::ReceiverProgress,
                    S::ReceiverUpdated, S::JudgeReceiver, S::Check, S::EnsurePaired, S::UpToDate}));
  EXPECT_EQ(log_.Count(S::ReceiverProgress), StandInReceiverDriver::kProgressSteps);
  // The restarted receiver came back under new handles.
  EXPECT_EQ(dialog_->receiver(), receiver_.receiver());
  EXPECT_EQ(dialog_->pairedMouse(), receiver_.pairedMouse());
}

// The simulated failure starts the update again while the first job still runs: the start
// is refused, as the engine refuses it, and the running job ends the run.
TEST_F(StandInReceiverTest, SimulatedFailureDuringTheJobStillEnds) {
  Options opts;
  opts.force = true;
  opts.failDongle = 1;
  Run(opts);
  EXPECT_EQ(dialog_->state(), S::UpToDate);
  EXPECT_NE(trace_.find("-- Simulate receiver DFU failure at 5 percent"), std::string::npos);
  EXPECT_NE(trace_.find("stand-in receiver: an update runs already"), std::string::npos);
  EXPECT_EQ(dialog_->receiverAttempts(), 2);
  EXPECT_EQ(receiver_.updatesStarted(), 1);
}

}  // namespace
}  // namespace app
