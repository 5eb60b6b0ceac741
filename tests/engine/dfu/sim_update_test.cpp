// Receiver updates through the engine's C functions only, against the simulated receiver
// (its bootloader, flash model and fault knobs), on the real clock. The one update at the
// receiver's default timing runs at its USB frame pace; the others use answers without
// latency and short mode changes, and shorten only the engine time-outs that a case
// reaches, never waiting one through.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "platform/registry.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/engine/dfu/dfu_test_support.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using engine::recordText;
using enginetest::EventRecorder;
using enginetest::LogCapture;

constexpr auto kJobPatience = 60s;

// The callback's events, and the record of every device as it arrived (a bootloader device
// is often gone by the time a test looks).
class Host {
 public:
  static int Callback(void* context, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
    auto* self = static_cast<Host*>(context);
    if (event == ROVA_EVT_DEVICE_ARRIVAL) {
      ROVA_DEVICE_INFO info{};
      if (Rova_GetDeviceInfo(handle, &info)) {
        std::lock_guard lock(self->mutex_);
        self->arrived_[handle] = info;
      }
    }
    return EventRecorder::Callback(&self->events, handle, event, param);
  }

  std::optional<ROVA_DEVICE_INFO> Arrived(ROVA_HANDLE h) const {
    std::lock_guard lock(mutex_);
    auto it = arrived_.find(h);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }
  // The n-th arrival of a device of that kind (counted over the whole run).
  ROVA_HANDLE WaitArrival(int32_t devType, size_t n = 1,
                          std::chrono::milliseconds patience = kJobPatience) const {
    auto e = events.Wait(
        [&](const Event& ev) {
          if (ev.code != ROVA_EVT_DEVICE_ARRIVAL) return false;
          const auto info = Arrived(ev.handle);
          return info && info->DevType == devType;
        },
        n, patience);
    return e ? e->handle : 0;
  }
  size_t Arrivals(int32_t devType) const {
    size_t n = 0;
    for (const Event& e : events.Of(ROVA_EVT_DEVICE_ARRIVAL)) {
      const auto info = Arrived(e.handle);
      if (info && info->DevType == devType) ++n;
    }
    return n;
  }

  EventRecorder events;

 private:
  mutable std::mutex mutex_;
  std::map<ROVA_HANDLE, ROVA_DEVICE_INFO> arrived_;
};

class DfuSimTest : public testing::Test {
 protected:
  void SetUp() override { backend_ = sim::SimulatedHidBackend::create(); }
  void TearDown() override {
    engine::Engine::ResetProcessForTesting({});
    backend_.reset();
  }

  // Plugs the receiver (with the mouse paired) and starts the process's engine through the
  // API; the receiver's handle once the first enumeration is complete.
  ROVA_HANDLE Start(const std::string& knobs = "", engine::Timing timing = {}) {
    sim::ReceiverSetup setup;
    std::string error;
    EXPECT_TRUE(sim::parseReceiverKnobs(knobs, setup, &error)) << error;
    mouse_ = std::make_shared<sim::SimulatedMouse>();
    receiver_ = std::make_shared<sim::SimulatedReceiver>(setup.config, mouse_);
    receiver_->setFaults(setup.faults);
    faults_ = setup.faults;
    backend_->plug(receiver_);
    EXPECT_TRUE(backend_->waitHotplugIdle());
    engine::Engine::ResetProcessForTesting({backend_, timing});
    EXPECT_EQ(Rova_Initialize(&Host::Callback, &host_), ROVA_SUCCESS);
    EXPECT_TRUE(host_.events.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
    return host_.WaitArrival(setup.config.startInBootloader ? ROVA_DEVTYPE_BOOTLOADER
                                                            : ROVA_DEVTYPE_RECEIVER);
  }

  // Answers without latency, quick mode changes, and no suspicion of fast answers (which
  // only the register channel's contention handling cares about).
  static std::string Quick(const std::string& knobs) {
    std::string all = "latency=0,bootloader-delay=20,return-delay=20";
    return knobs.empty() ? all : all + "," + knobs;
  }
  static engine::Timing QuickTiming() {
    engine::Timing t;
    t.performanceCounter = false;
    t.usbEnumerationWait = 400ms;
    t.bootloader.erase = 300ms;
    t.bootloader.check = 300ms;
    return t;
  }

  // Waits for the n-th end of a job, as the engine logs it.
  bool WaitJobEnd(size_t n = 1) { return log_.WaitFor("DFU Thread has finished", n, kJobPatience); }

  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  std::shared_ptr<sim::SimulatedReceiver> receiver_;
  sim::ReceiverFaults faults_;
  Host host_;
  LogCapture log_;
};

TEST_F(DfuSimTest, ForcedUpdateInApplicationModeReportsEveryStepAndTheReceiverComesBackUpdated) {
  const ROVA_HANDLE receiver = Start();  // default timing: the receiver's USB frame pace
  ASSERT_NE(receiver, 0u);
  const size_t before = host_.events.Events().size();
  TempFile image("receiver.hex", SampleHex());

  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0), 1, kJobPatience));
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_NE(back, 0u);

  std::vector<Event> all = host_.events.Events();
  const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const size_t inProgress = Find(events, Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, 3));
  const size_t initializing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 5));
  const size_t bootloader = Find(events, [&](const Event& e) {
    const auto info = host_.Arrived(e.handle);
    return e.code == ROVA_EVT_DEVICE_ARRIVAL && info && info->DevType == ROVA_DEVTYPE_BOOTLOADER;
  });
  const size_t erasing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 6));
  const size_t programming = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 1));
  const size_t firstPercent = Find(events, Is(receiver, ROVA_EVT_DFU_PROGRESS, 1));
  const size_t lastPercent = Find(events, Is(receiver, ROVA_EVT_DFU_PROGRESS, 100));
  const size_t written = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 3));
  const size_t finishing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 8));
  const size_t done = Find(events, Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, 6));
  const size_t removal = Find(events, Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0));
  const size_t returned = Find(events, Is(back, ROVA_EVT_DEVICE_ARRIVAL, 0));
  const std::vector<size_t> order = {inProgress,  initializing, bootloader,  erasing,
                                     programming, firstPercent, lastPercent, written,
                                     finishing,   done,         removal,     returned};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    ASSERT_LT(order[i], order[i + 1])
        << "step " << i << " of the update, in " << testing::PrintToString(events);
  }
  EXPECT_EQ(MilestonesOf(events), (std::vector<uint32_t>{5, 6, 1, 3, 8}));
  EXPECT_EQ(ProgressOf(events), OneToHundred());  // 1,919 lines: 1 % per 19, never above 100
  // The receiver was not reported gone while it was being updated: only at the job's end
  // (its paired mouse went with it, and that is reported as it happens).
  std::vector<Event> removals;
  for (const Event& e : host_.events.Of(ROVA_EVT_DEVICE_REMOVAL)) {
    if (e.handle == receiver) removals.push_back(e);
  }
  EXPECT_EQ(removals, (std::vector<Event>{{receiver, ROVA_EVT_DEVICE_REMOVAL, 0}}));

  ROVA_DEVICE_INFO info{};
  EXPECT_FALSE(Rova_GetDeviceInfo(receiver, &info));
  ASSERT_TRUE(Rova_GetDeviceInfo(back, &info));
  EXPECT_EQ(recordText(info.FW), "RQR_039_002_00034");
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
  EXPECT_EQ(receiver_->flash(), sample_firmware::makeReceiverFlash());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
}

TEST_F(DfuSimTest, OnlyOneOfTwoRacingUpdatesStartsAndNothingDisturbsIt) {
  const ROVA_HANDLE receiver = Start(Quick(""), QuickTiming());
  const ROVA_HANDLE mouse = host_.WaitArrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  TempFile image("receiver.hex", SampleHex());

  std::atomic<bool> go{false};
  ROVASTATUS answers[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = Rova_ForceDFU(receiver, image.u16().c_str());
    });
  }
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::min(answers[0], answers[1]), ROVA_SUCCESS);
  EXPECT_EQ(std::max(answers[0], answers[1]), ROVA_DFU_IN_PROGRESS);

  // While the job runs, everything that would disturb it is refused.
  EXPECT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_DFU_IN_PROGRESS);
  EXPECT_EQ(Rova_DisconnectDevice(mouse), ROVA_DFU_IN_PROGRESS);
  EXPECT_EQ(Rova_OpenPairingLock(receiver), ROVA_DFU_IN_PROGRESS);
  EXPECT_TRUE(log_.WaitFor("Unpair a device while DFU is in progress."));

  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  EXPECT_EQ(host_.events.Of(ROVA_EVT_DFU_STATUS_CHANGED).back(),
            (Event{receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_DONE}));
  EXPECT_EQ(host_.events.Of(ROVA_EVT_DFU_MILESTONE).size(), 5u);  // one job's
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

// A package that cannot be used leaves the receiver as it was: still there under its handle
// (no removal is reported for it), marked failed, never sent into its bootloader, and ready
// for the next update.
TEST_F(DfuSimTest, APackageThatCannotBeUsedLeavesTheReceiverKnownAndUpdatable) {
  const ROVA_HANDLE receiver = Start(Quick(""), QuickTiming());
  std::string corrupt = SampleHex();
  corrupt[corrupt.find(':', 100) + 20] ^= 0x01;  // one data digit: the checksum disagrees
  TempFile badImage("corrupt.hex", corrupt);
  const std::u16string missing = engine::toUtf16(badImage.str() + ".missing");

  size_t jobs = 0;
  for (const std::u16string& path : {missing, badImage.u16()}) {
    SCOPED_TRACE(engine::toUtf8(path));
    const size_t before = host_.events.Events().size();
    ASSERT_EQ(Rova_ForceDFU(receiver, path.c_str()), ROVA_SUCCESS);
    ASSERT_TRUE(WaitJobEnd(++jobs));
    EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), jobs);
    const auto all = host_.events.Events();
    const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(events, (std::vector<Event>{{receiver, ROVA_EVT_DFU_STATUS_CHANGED, 3},
                                          {receiver, ROVA_EVT_DFU_STATUS_CHANGED, 4}}));
    ROVA_DEVICE_INFO info{};
    ASSERT_TRUE(Rova_GetDeviceInfo(receiver, &info));
    EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_FAILED);
    EXPECT_FALSE(receiver_->inBootloader());
  }
  EXPECT_EQ(log_.Count(":: DFU :: Firmware package could not be read"), 2u);
  EXPECT_EQ(log_.Count("Initializing DFU "), 0u);

  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(3));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  EXPECT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0)));
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

TEST_F(DfuSimTest, TheApiRefusesWhatItCannotDo) {
  const ROVA_HANDLE receiver = Start(Quick(""), QuickTiming());
  TempFile image("receiver.hex", SampleHex());
  EXPECT_EQ(Rova_Initialize(&Host::Callback, &host_), ROVA_NOT_SUPPORTED);

  EXPECT_EQ(Rova_ForceDFU(receiver, nullptr), ROVA_NOT_SUPPORTED);
  EXPECT_EQ(log_.Count("Forced DFU requested on [Gaming Tessel receiver [0] - 8A3C5E01] - params "
                       "[FW File [], Silent?[Yes], ForceOldest?[NO], ForceCrash?[NO]]"),
            1u);
  EXPECT_EQ(Rova_ForceDFU(0x00123456, image.u16().c_str()), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("Forced DFU requested on"), 1u);  // an unknown handle is not logged
  EXPECT_EQ(Rova_ForceDFU(ROVA_GENERIC_RECEIVER, image.u16().c_str()), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("Forced DFU requested on [Generic Receiver - ]"), 1u);
  EXPECT_EQ(Rova_DisconnectDevice(receiver), ROVA_NOT_SUPPORTED);
  EXPECT_EQ(Rova_DisconnectDevice(0x01123456), ROVA_INVALID_HANDLE);
  EXPECT_EQ(Rova_OpenPairingLock(0x00123456), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("DFU Thread has finished"), 0u);  // no job ran
  EXPECT_FALSE(receiver_->inBootloader());

  // Events of a code the host may not know are still delivered, and logged as unknown.
  engine::Engine::Process().Dispatcher().Send(receiver, 12, 7);
  EXPECT_EQ(host_.events.Events().back(), (Event{receiver, 12, 7}));
  EXPECT_EQ(log_.Count(engine::format("UNKNOWN EVENT 12 - Device:0x%X - Param:0x7", receiver)), 1u);
}

}  // namespace
