// What the updates through the C functions against the simulated receiver share: a host that
// records the callback's events (and may act on them, on the engine's thread), and a fixture
// that plugs the receiver and starts the process's engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/engine/dfu/dfu_test_support.h"
#include "tests/engine/support/receiver_timing.h"

namespace dfutest {

using namespace std::chrono_literals;
using enginetest::EventRecorder;
using enginetest::LogCapture;

inline constexpr auto kJobPatience = 60s;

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
    const int result = EventRecorder::Callback(&self->events, handle, event, param);
    std::function<void(ROVA_HANDLE, ROVA_EVENT, uint32_t)> react;
    {
      std::lock_guard lock(self->mutex_);
      react = self->react_;
    }
    if (react) react(handle, event, param);
    return result;
  }
  // Runs on the engine's thread after each event is recorded, as a host's own reaction.
  void React(std::function<void(ROVA_HANDLE, ROVA_EVENT, uint32_t)> react) {
    std::lock_guard lock(mutex_);
    react_ = std::move(react);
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
  std::function<void(ROVA_HANDLE, ROVA_EVENT, uint32_t)> react_;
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
    // The first status refresh is over: no refresh is left to run after a job.
    EXPECT_TRUE(log_.WaitFor("DFU status refresh done"));
    return host_.WaitArrival(setup.config.startInBootloader ? ROVA_DEVTYPE_BOOTLOADER
                                                            : ROVA_DEVTYPE_RECEIVER);
  }

  // Answers without latency, quick mode changes, and no suspicion of fast answers (which
  // only the register channel's contention handling cares about).
  static std::string Quick(const std::string& knobs) {
    std::string all = "latency=0,bootloader-delay=20,return-delay=20";
    return knobs.empty() ? all : all + "," + knobs;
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

}  // namespace dfutest
