// The mouse update driver on the dialog's manual loop, with real Devices over the
// simulated mouse carrying the sample containers.
#include "app/drivers/devio_mouse_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "app/dialog_ids.h"
#include "app/message_loop.h"
#include "platform/debugout.h"
#include "tests/app/fake_drivers.h"
#include "tests/app/test_env.h"
#include "tests/dfu/scripted_device.h"
#include "tests/dfu/sim_mouse_fixture.h"
#include "tools/firmware/sample_firmware.h"

namespace app {
namespace {

using namespace std::chrono_literals;

class MouseDriverTest : public dfutest::SimMouseFixture {
 protected:
  void SetUp() override {
    home_.Enter();
    SimMouseFixture::SetUp();
    main_ = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
    second_ = sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions());
    platform::debugout::setCaptureForTesting([this](std::string_view line) {
      std::string text(line);
      int from, to;
      size_t at = text.find("SwitchToState() called from");
      if (at != std::string::npos &&
          std::sscanf(text.c_str() + at, "SwitchToState() called from %d to %d", &from, &to) == 2) {
        states_.push_back(to);
      }
      if (text.find("RetryDfu") != std::string::npos) ++retries_;
    });
  }
  void TearDown() override {
    dialog_.reset();
    driver_.reset();
    platform::debugout::setCaptureForTesting({});
    SimMouseFixture::TearDown();
    home_.Leave();
  }

  void Create(Options opts = Options()) {
    driver_ = std::make_unique<DevioMouseDriver>([this] { return stack_->manager(); });
    ResourceFinder finder = [this](std::string_view type,
                                   int id) -> std::optional<std::span<const uint8_t>> {
      if (type != "FIRMWARE") return std::nullopt;
      if (id == kFirmwareMainResource) return std::span<const uint8_t>(main_);
      if (id == kFirmwareSecondResource) return std::span<const uint8_t>(second_);
      if (id == kFirmwareReceiverResource) return std::span<const uint8_t>(hex_);
      return std::nullopt;
    };
    dialog_ = std::make_unique<CArvexDFUDlg>(
        loop_, DialogDrivers{driver_.get(), &backup_, &companion_, &receiver_}, opts, finder);
    loop_.SetHandler(dialog_.get());
    // The receiver is out of the picture: read and current.
    dialog_->m_receiverChecked = true;
    dialog_->m_receiverUpToDate = true;
    dialog_->OnInitDialog();
    loop_.Advance(0);
  }

  // Runs the loop and follows the mouse until `done` (bounded in real time).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return arvex_test::waitUntil(
        [&] {
          loop_.Advance(0);
          return done();
        },
        limit);
  }
  bool Reached(int state) {
    return std::find(states_.begin(), states_.end(), state) != states_.end();
  }

  // Keeps the tool's files in a private home.
  struct Home : app_test::TempHome {
    void Enter() { SetUp(); }
    void Leave() { TearDown(); }
    void TestBody() override {}
  } home_;
  std::vector<uint8_t> main_, second_, hex_{':', '0', '0'};
  ManualLoop loop_;
  app_test::FakeBackup backup_;
  app_test::FakeCompanion companion_;
  app_test::FakeReceiver receiver_;
  std::unique_ptr<DevioMouseDriver> driver_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  std::vector<int> states_;
  int retries_ = 0;
};

TEST_F(MouseDriverTest, KnownMouseIsJudgedAndUpdatedWithBothContainers) {
  PlugMouse();  // 3.2.19
  ASSERT_TRUE(FollowUntilMode(false));
  Create();  // replays the known mouse
  EXPECT_TRUE(dialog_->m_mouseChecked);
  EXPECT_FALSE(dialog_->m_mouseUpToDate);
  EXPECT_TRUE(dialog_->m_forceRepairing);  // below 3.2.20
  EXPECT_EQ(dialog_->m_state, 3);

  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_mouseUpToDate; }));
  for (int s : {17, 2, 4, 5, 6, 7}) EXPECT_TRUE(Reached(s)) << s;
  EXPECT_EQ(backup_.taken, 1);
  EXPECT_EQ(backup_.restored, 1);
  EXPECT_EQ(retries_, 0);
  EXPECT_EQ(mouse_->mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(mouse_->secondFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(loop_.ProgressPos(), static_cast<int>(dialog_->images().progressTotal()));
  EXPECT_TRUE(driver_->HasMouse());
}

TEST_F(MouseDriverTest, CurrentMouseNeedsNoStart) {
  sim::MouseConfig config = QuickConfig();
  config.mainFirmware = {0x0303, 0x0021};
  config.secondFirmware = {0x0303, 0x0021};
  PlugMouse(config);
  Create();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_mouseChecked; }));
  EXPECT_TRUE(dialog_->m_mouseUpToDate);
  EXPECT_FALSE(dialog_->m_forceRepairing);
  EXPECT_TRUE(Reached(8));
}

TEST_F(MouseDriverTest, MouseInBootloaderAtStartGoesStraightToTheTransfer) {
  sim::MouseConfig config = QuickConfig();
  config.startInBootloader = true;
  PlugMouse(config);
  Create();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_mouseChecked; }));
  EXPECT_TRUE(dialog_->m_bootloaderSeen);
  EXPECT_TRUE(dialog_->m_forceRepairing);
  EXPECT_EQ(dialog_->m_state, 3);
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_mouseUpToDate; }));
  const auto at17 = std::find(states_.begin(), states_.end(), 17);
  ASSERT_NE(at17, states_.end());
  EXPECT_EQ(*(at17 + 1), 4);
  EXPECT_FALSE(Reached(2));
  EXPECT_EQ(backup_.taken, 0);
  EXPECT_EQ(mouse_->mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
}

TEST_F(MouseDriverTest, RefusedBlockRetriesTheWholeTransferOnce) {
  sim::MouseFaults faults;
  faults.refuseBlock = 3;
  PlugMouse(QuickConfig(), faults);
  Create();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_state == 3; }));
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntil([&] { return loop_.TimerRunning(kTimerDfuRetry); }));
  loop_.Advance(kDfuRetryDelayMs);
  EXPECT_EQ(retries_, 1);
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_mouseUpToDate; }));
  EXPECT_EQ(retries_, 1);  // the packet timer of the failed attempt did not retry again
}

TEST_F(MouseDriverTest, RefusedBootloaderEntryEndsInTheFailureState) {
  sim::MouseConfig config = QuickConfig();
  config.enterDfuTag = {'X', 'Y', 'Z'};
  PlugMouse(config);
  Create();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_state == 3; }));
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_state == 14; }));
  EXPECT_EQ(dialog_->m_mouseRetries, kMaxMouseRetries);
  EXPECT_EQ(std::count(states_.begin(), states_.end(), 2), kMaxMouseRetries);
  EXPECT_TRUE(dialog_->CloseAllowed());
}

struct OtherMouse : dfutest::ScriptedDevice {
  uint16_t pid() override { return platform::usb_ids::kMousePid; }
  std::string path() override { return "another-mouse"; }
};

TEST_F(MouseDriverTest, RemovalOfAnotherMouseKeepsOurs) {
  PlugMouse();
  Create();
  ASSERT_TRUE(RunUntil([&] { return dialog_->m_state == 3; }));
  auto ours = driver_->mouse();
  driver_->onDeviceRemoval(std::make_shared<OtherMouse>());
  EXPECT_TRUE(driver_->HasMouse());
  EXPECT_EQ(dialog_->m_state, 3);
  driver_->onDeviceRemoval(ours);
  EXPECT_FALSE(driver_->HasMouse());
  EXPECT_TRUE(Reached(1) || dialog_->m_state == 0);
}

// A mouse in bootloader mode whose DFU feature lookup ends with the given error.
struct BootloaderMouseWithoutDfu : dfutest::ScriptedDevice {
  explicit BootloaderMouseWithoutDfu(devio::ErrorCode lookupError) : error(lookupError) {}
  uint16_t pid() override { return platform::usb_ids::kMouseBootloaderPid; }
  std::string path() override { return "silent-bootloader"; }
  std::shared_ptr<devio::Feature> feature_by_id(int) override {
    ++lookups;
    devio::set_error(error);
    return nullptr;
  }
  devio::ErrorCode error;
  int lookups = 0;
};

TEST_F(MouseDriverTest, FailedDfuLookupIsRetriedUntilTheFailureStateButAnAbsentFeatureWaits) {
  struct Case {
    devio::ErrorCode error;
    int endState;
    int lookups;
  };
  for (const Case& c :
       {Case{devio::NoResponse, 14, kMaxMouseRetries},
        Case{devio::WriteTimeout, 14, kMaxMouseRetries}, Case{devio::NotPresent, 4, 1}}) {
    SCOPED_TRACE(c.error);
    ResetFinalErrorShownForTesting();
    retries_ = 0;
    Create();
    auto mouse = std::make_shared<BootloaderMouseWithoutDfu>(c.error);
    driver_->onDeviceArrival(mouse);
    loop_.Advance(0);
    ASSERT_EQ(dialog_->m_state, 3);
    dialog_->OnStartClicked();
    loop_.Advance(0);
    EXPECT_EQ(dialog_->m_state, 4);
    EXPECT_EQ(loop_.TimerRunning(kTimerDfuRetry), c.endState == 14);
    loop_.Advance(kMaxMouseRetries * kDfuRetryDelayMs);
    EXPECT_EQ(dialog_->m_state, c.endState);
    EXPECT_EQ(mouse->lookups, c.lookups);
    EXPECT_EQ(retries_, c.endState == 14 ? kMaxMouseRetries : 0);
    EXPECT_EQ(loop_.TimerRunning(kTimerExitCountdown), c.endState == 14);
    EXPECT_EQ(dialog_->CloseAllowed(), c.endState == 14);
    loop_.KillTimer(kTimerExitCountdown);
    dialog_.reset();
    driver_.reset();
  }
}

TEST_F(MouseDriverTest, StatusWithoutItsStatusByteIsIgnored) {
  PlugMouse();
  Create();
  driver_->onDfuStatus(1, {0, 0, 0, 1});
  driver_->onDfuStatus(1, {});
  EXPECT_FALSE(loop_.TimerRunning(kTimerDfuRetry));
  EXPECT_FALSE(loop_.TimerRunning(kTimerPacket));
}

TEST_F(MouseDriverTest, RetryStopsBothTransferTimers) {
  PlugMouse();
  Create();
  // An error status late in a block's wait: both timers fall due together.
  loop_.SetTimer(kTimerPacket, kPacketTimeoutMs);
  loop_.Advance(kPacketTimeoutMs - kDfuRetryDelayMs);
  loop_.SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
  loop_.Advance(kDfuRetryDelayMs);
  EXPECT_EQ(retries_, 1);
  EXPECT_EQ(dialog_->m_mouseRetries, 1);
  EXPECT_FALSE(loop_.TimerRunning(kTimerPacket));
}

}  // namespace
}  // namespace app
