// The mouse update driver with the dialog on its manual loop, over the tool's own path: the
// device library's facade, the HID transports and the simulated HID backend with the
// simulated mouse carrying the sample containers. The receiver side is faked.
#include "app/drivers/devio_mouse_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/dialog_ids.h"
#include "app/message_loop.h"
#include "app/simulation.h"
#include "devio/cdevio.h"
#include "devio/device.h"
#include "platform/debugout.h"
#include "platform/usb_ids.h"
#include "tests/app/fake_drivers.h"
#include "tests/app/test_env.h"
#include "tests/dfu/scripted_device.h"
#include "tools/firmware/sample_firmware.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using S = DialogState;

constexpr EngineHandle kReceiver = 0x11;
constexpr EngineHandle kPaired = 0x22;

// Counts the library's announcements. With immediate delivery it can set the waits of
// every device as it arrives; with run-loop delivery it sees them on the dialog's thread,
// in the order of the driver's own calls.
class LibraryWatch : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
 public:
  // The library's own waits unless a test sets others, for the mouse in normal mode only:
  // the bootloader's blocks always wait as long as the library does, since a failed block
  // is retried on a dialog timer, and those stand still here.
  std::optional<devio::DeviceTimings> timings;

  void onDeviceArrival(std::shared_ptr<devio::IDevice> d) override {
    auto device = std::dynamic_pointer_cast<devio::Device>(d);
    if (device && timings && device->pid() == platform::usb_ids::kMousePid) {
      device->set_timings(*timings);
    }
    std::lock_guard lock(mutex_);
    ++arrivals_;
    cv_.notify_all();
  }
  void onDeviceRemoval(std::shared_ptr<devio::IDevice>) override {
    std::lock_guard lock(mutex_);
    ++removals_;
    cv_.notify_all();
  }
  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  int removals() {
    std::lock_guard lock(mutex_);
    return removals_;
  }
  bool WaitArrivals(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return arrivals_ >= n; });
  }
  bool WaitRemovals(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return removals_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  int removals_ = 0;
};

// Counts the library's run-loop signals (raised on library threads for every queued call).
class RunLoopSignals : public devio::Subscriber<devio::IDeviceManager::RunLoopEvent> {
 public:
  void onRunLoopEvent() override {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class MouseDriverTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    devio::cdevio().reset_for_testing();
    main_ = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
    second_ = sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions());
    platform::debugout::setCaptureForTesting([this](std::string_view line) {
      std::lock_guard lock(traceMutex_);
      trace_ += line;
    });
  }
  void TearDown() override {
    dialog_.reset();
    driver_.reset();
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    sim_.reset();
    platform::debugout::setCaptureForTesting({});
    TempHome::TearDown();
  }

  static sim::MouseConfig Quick() {
    sim::MouseConfig c;
    c.leaveDelay = 5ms;
    c.reappearDelay = 5ms;
    return c;
  }
  // Plugs the simulated mouse and lets the library's manager come up, watched.
  void Simulate(sim::MouseConfig config = Quick(), sim::MouseFaults faults = {}) {
    faults.latency = 0us;
    SimulationSetup setup;
    setup.mouse = config;
    setup.mouseFaults = faults;
    setup.receiverPlugged = false;  // the receiver side is faked
    sim_ = std::make_unique<Simulation>(setup);
    auto manager = devio::cdevio().shared_ptr();
    watch_.subscribe(manager, devio::Delivery::Immediate);
    onLoop_.subscribe(manager, devio::Delivery::RunLoop);
  }

  void Create(Options opts = Options()) {
    driver_ = std::make_unique<DevioMouseDriver>(
        []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
    // A current receiver with the mouse paired: only the mouse is to be updated.
    receiver_.AddReceiver(kReceiver, {3, 0x21});
    receiver_.AddPairedMouse(kPaired, kReceiver);
    receiver_.announceOnStart = {kReceiver, kPaired};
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
    log_.Watch(*dialog_);
    loop_.SetHandler(dialog_.get());
    dialog_->OnInitDialog();
  }

  // Runs the dialog's loop, waiting for its messages, until `done` (bounded in real
  // time). The dialog's timers stand still unless a test advances the loop's clock.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (loop_.RunReady() == 0) loop_.WaitForWork(20);
    }
    return true;
  }
  bool RunUntilState(S state) {
    const bool reached = RunUntil([&] { return dialog_->state() == state; });
    if (!reached) {
      // A dialog that waits for one of its timers waits for ever here.
      const auto due = loop_.NextTimerDue();
      ADD_FAILURE() << "stuck in state " << dialog_->state() << ", not " << state
                    << (due ? ", a timer is armed" : ", no timer armed");
    }
    return reached;
  }
  // Runs the loop until the library's run-loop queue is empty and nothing is left to run:
  // every announcement seen by `onLoop_` so far has reached the driver and the dialog.
  void Settle() {
    auto manager = devio::cdevio().shared_ptr();
    ASSERT_TRUE(RunUntil([&] {
      return manager->queued_events() == 0 && manager->triggers_in_flight() == 0 &&
             loop_.RunReady() == 0;
    }));
  }
  int TraceCount(const std::string& what) {
    std::lock_guard lock(traceMutex_);
    int n = 0;
    for (size_t at = trace_.find(what); at != std::string::npos; at = trace_.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<uint8_t> main_, second_, hex_{':', '0', '0'};
  std::unique_ptr<Simulation> sim_;
  LibraryWatch watch_;
  LibraryWatch onLoop_;
  ManualLoop loop_;
  app_test::FakeBackup backup_;
  app_test::FakeCompanion companion_;
  app_test::FakeReceiver receiver_;
  std::unique_ptr<DevioMouseDriver> driver_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  app_test::StateLog log_;
  std::mutex traceMutex_;
  std::string trace_;
};

TEST_F(MouseDriverTest, KnownMouseIsJudgedAndUpdatedWithBothContainers) {
  Simulate();  // 3.2.19
  devio::cdevio().config_set(kConfigDirectDevicesActive, true);
  devio::cdevio().devices();  // the library comes up and finds the mouse
  ASSERT_TRUE(watch_.WaitArrivals(1));
  Create();  // replays the known mouse
  EXPECT_TRUE(dialog_->mouseChecked());
  EXPECT_FALSE(dialog_->mouseUpToDate());
  EXPECT_TRUE(dialog_->forceRepairing());  // below 3.2.20
  ASSERT_TRUE(RunUntilState(S::Ready));

  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntilState(S::UpToDate));
  EXPECT_TRUE(log_.InOrder({S::Start, S::EnterBootloader, S::SendFirstImage, S::SendSecondImage,
                            S::AwaitMouseRestart, S::RestoreProfiles}));
  EXPECT_EQ(backup_.taken, 1);
  EXPECT_EQ(backup_.restored, 1);
  EXPECT_EQ(dialog_->mouseRetries(), 0);
  EXPECT_EQ(sim_->mouse().mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(sim_->mouse().secondFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(loop_.ProgressPos(), static_cast<int>(dialog_->images().progressTotal()));
  EXPECT_TRUE(driver_->HasMouse());
}

TEST_F(MouseDriverTest, CurrentMouseNeedsNoStart) {
  sim::MouseConfig config = Quick();
  config.mainFirmware = {0x0303, 0x0021};
  config.secondFirmware = {0x0303, 0x0021};
  Simulate(config);
  Create();
  ASSERT_TRUE(RunUntilState(S::UpToDate));
  EXPECT_TRUE(dialog_->mouseUpToDate());
  EXPECT_FALSE(dialog_->forceRepairing());
  EXPECT_FALSE(log_.Reached(S::Ready));
}

TEST_F(MouseDriverTest, MouseInBootloaderAtStartGoesStraightToTheTransfer) {
  sim::MouseConfig config = Quick();
  config.startInBootloader = true;
  Simulate(config);
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  EXPECT_TRUE(dialog_->bootloaderSeen());
  EXPECT_TRUE(dialog_->forceRepairing());
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntilState(S::UpToDate));
  const auto atStart = std::find(log_.states.begin(), log_.states.end(), S::Start);
  ASSERT_NE(atStart, log_.states.end());
  EXPECT_EQ(*(atStart + 1), S::SendFirstImage);
  EXPECT_FALSE(log_.Reached(S::EnterBootloader));
  EXPECT_EQ(backup_.taken, 0);
  EXPECT_EQ(sim_->mouse().mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
}

TEST_F(MouseDriverTest, RefusedBlockRetriesTheWholeTransferOnce) {
  sim::MouseFaults faults;
  faults.refuseBlock = 3;
  Simulate(Quick(), faults);
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntil([&] { return loop_.TimerRunning(kTimerDfuRetry); }));
  loop_.Advance(kDfuRetryDelayMs);
  EXPECT_EQ(TraceCount("CArvexDFUDlg::RetryDfu\n"), 1);
  ASSERT_TRUE(RunUntilState(S::UpToDate));
  // The packet timer of the failed attempt did not retry a second time.
  EXPECT_EQ(dialog_->mouseRetries(), 1);
  EXPECT_EQ(sim_->mouse().mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
}

TEST_F(MouseDriverTest, RefusedBootloaderEntryEndsInTheFailureState) {
  sim::MouseConfig config = Quick();
  config.enterDfuTag = {'X', 'Y', 'Z'};
  Simulate(config);
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  dialog_->OnStartClicked();
  while (dialog_->state() != S::Failed) {
    ASSERT_TRUE(RunUntil([&] {
      return loop_.TimerRunning(kTimerBootloaderEntryRetry) || dialog_->state() == S::Failed;
    }));
    if (dialog_->state() != S::Failed) loop_.Advance(kBootloaderEntryRetryDelayMs);
  }
  EXPECT_EQ(dialog_->mouseRetries(), kMaxMouseRetries);
  EXPECT_EQ(log_.Count(S::EnterBootloader), kMaxMouseRetries);
  EXPECT_TRUE(dialog_->CloseAllowed());
}

// The mouse takes the request to enter its bootloader, but its answer is lost: the request
// counts as one failed attempt, and the mouse, already on its way, is not asked again.
TEST_F(MouseDriverTest, LostAnswerToTheBootloaderRequestCostsOneAttempt) {
  // A short wait for the lost answer, but long enough that the mouse has surely left
  // before the request is sent again.
  devio::DeviceTimings timings;
  timings.answer_timeout_ms = 300;
  timings.retries = 1;
  timings.ping_pause_spread_ms = 1;
  watch_.timings = timings;
  Simulate();
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  sim::MouseFaults faults;
  faults.latency = 0us;
  faults.dropAnswer = 1;  // the next answer: the one to the request
  sim_->mouse().setFaults(faults);
  dialog_->OnStartClicked();
  ASSERT_TRUE(RunUntilState(S::UpToDate));
  EXPECT_EQ(TraceCount("CArvexDFUDlg::onBootloaderEntryFailed\n"), 1);
  EXPECT_EQ(dialog_->mouseRetries(), 1);
  EXPECT_EQ(log_.Count(S::EnterBootloader), 1);
  const auto transfer = std::find(log_.states.begin(), log_.states.end(), S::SendFirstImage);
  EXPECT_EQ(std::find(transfer, log_.states.end(), S::EnterBootloader), log_.states.end());
  EXPECT_EQ(sim_->mouse().mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
}

TEST_F(MouseDriverTest, RemovalOfAnotherMouseKeepsOurs) {
  Simulate();
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  const auto ours = driver_->mouse();

  sim::MouseConfig otherConfig = Quick();
  otherConfig.serial = "SIM0002";
  otherConfig.unitId = 0x0BADCAFE;
  auto other = std::make_shared<sim::SimulatedMouse>(otherConfig);
  const uint64_t otherPlug = sim_->backend().plug(other);
  ASSERT_TRUE(RunUntil([&] { return onLoop_.arrivals() == 2; }));
  Settle();
  sim_->backend().unplug(otherPlug);
  ASSERT_TRUE(RunUntil([&] { return onLoop_.removals() == 1; }));
  Settle();
  EXPECT_EQ(driver_->mouse(), ours);
  EXPECT_EQ(dialog_->state(), S::Ready);
  EXPECT_TRUE(loop_.visible(kIdcStart));

  // Our own mouse goes: the dialog asks for it again, with no Start to press.
  sim_->backend().unplug(*sim_->backend().plugOf(sim_->mouse()));
  ASSERT_TRUE(RunUntil([&] { return onLoop_.removals() == 2; }));
  Settle();
  EXPECT_FALSE(driver_->HasMouse());
  EXPECT_EQ(dialog_->state(), S::Check);
  EXPECT_FALSE(dialog_->mouseChecked());
  EXPECT_FALSE(loop_.visible(kIdcStart));
  EXPECT_EQ(loop_.text(kIdcInstructions), LoadText(kTextConnect));
}

// The tool's drivers, and the library under them, outlive the dialog: once the dialog is
// gone, a library event must not reach it.
TEST_F(MouseDriverTest, NothingReachesTheDialogOnceItIsGone) {
  Simulate();
  Create();
  ASSERT_TRUE(RunUntilState(S::Ready));
  dialog_.reset();
  loop_.SetHandler(nullptr);
  ASSERT_EQ(loop_.RunReady(), 0u);

  // The mouse goes: the library queues work for the dialog's thread and signals it from
  // its own thread, as it does at any time.
  RunLoopSignals signals;
  signals.subscribe(devio::cdevio().shared_ptr(), devio::Delivery::Immediate);
  sim_->backend().unplug(*sim_->backend().plugOf(sim_->mouse()));
  ASSERT_TRUE(signals.WaitFor(1));
  // Joins the library's threads: every signal has been given and handled.
  devio::cdevio().shutdown();
  EXPECT_EQ(loop_.RunReady(), 0u) << "a message was posted for the dialog that is gone";
}

// ---- The driver's translation of what the library reports ----

struct RecordingEvents : IMouseEvents {
  std::vector<std::string> calls;
  void postRunLoopSignal() override { calls.push_back("signal"); }
  bool acceptsMouse() const override { return true; }
  void onMouseJudged(uint32_t, bool) override { calls.push_back("judged"); }
  void onVeskBootLoaderAttached() override { calls.push_back("bootloader attached"); }
  void onVeskDetached() override { calls.push_back("detached"); }
  void onVeskBootLoaderDetached() override { calls.push_back("bootloader detached"); }
  void onBootloaderEntryFailed() override { calls.push_back("entry failed"); }
  void onNextBlockRequested(uint32_t n) override { calls.push_back("next " + std::to_string(n)); }
  void onImageComplete() override { calls.push_back("complete"); }
  void onDfuError() override { calls.push_back("error"); }
};

// A mouse in bootloader mode whose DFU feature lookup ends with the given error.
struct BootloaderMouseWithoutDfu : dfutest::ScriptedDevice {
  explicit BootloaderMouseWithoutDfu(devio::ErrorCode lookupError) : error(lookupError) {}
  uint16_t pid() override { return platform::usb_ids::kMouseBootloaderPid; }
  std::string path() override { return "silent-bootloader"; }
  std::shared_ptr<devio::Feature> feature_by_id(int) override {
    devio::set_error(error);
    return nullptr;
  }
  devio::ErrorCode error;
};

TEST(DevioMouseDriverTranslation, AFailedDfuLookupIsWorthAnotherAttemptUnlessTheFeatureIsAbsent) {
  for (auto [error, access] : {std::pair{devio::NoResponse, DfuAccess::NoAnswer},
                               std::pair{devio::WriteTimeout, DfuAccess::NoAnswer},
                               std::pair{devio::NotPresent, DfuAccess::Absent}}) {
    SCOPED_TRACE(error);
    DevioMouseDriver driver({});
    RecordingEvents events;
    driver.Attach(events);
    driver.onDeviceArrival(std::make_shared<BootloaderMouseWithoutDfu>(error));
    EXPECT_EQ(events.calls, std::vector<std::string>{"bootloader attached"});
    EXPECT_EQ(driver.AcquireDfu(), access);
    EXPECT_FALSE(driver.HasDfu());
  }
}

TEST(DevioMouseDriverTranslation, DfuStatusesBecomeEvents) {
  DevioMouseDriver driver({});
  RecordingEvents events;
  driver.Attach(events);
  for (devio::Byte status : {1, 2, 3, 0, 4, 5}) {
    driver.onDfuStatus(7, {0, 0, 0, 7, status});
  }
  EXPECT_EQ(events.calls,
            (std::vector<std::string>{"next 7", "complete", "error", "error", "error"}));
  driver.Detach();
  driver.onDfuStatus(7, {0, 0, 0, 7, 1});
  EXPECT_EQ(events.calls.size(), 5u) << "nothing after Detach";
}

}  // namespace
}  // namespace app
