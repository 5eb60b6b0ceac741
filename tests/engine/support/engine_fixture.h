// An engine on the simulated HID backend with a virtual clock, and the events its callback
// received.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "engine/enumerator.h"
#include "platform/clock.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/engine/support/fake_receiver.h"
#include "tests/engine/support/log_capture.h"

namespace enginetest {

struct Event {
  ROVA_HANDLE handle;
  ROVA_EVENT code;
  uint32_t param;
  platform::Clock::time_point at{};  // on the test's clock; not compared
  // Equality ignores `at`, so expected events built without a time compare equal to recorded ones.
  bool operator==(const Event& o) const {
    return handle == o.handle && code == o.code && param == o.param;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  // Used by gtest to print mismatched events; std::dec restores decimal output for the param and
  // for later output.
  return os << Rova_EventToString(e.code) << "(0x" << std::hex << e.handle << ", " << std::dec
            << e.param << ")";
}

class EventRecorder {
 public:
  // Context must be the EventRecorder given to Initialize; the callback may run on an engine
  // thread while the test waits.
  static int Callback(void* context, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
    auto* self = static_cast<EventRecorder*>(context);
    std::lock_guard lock(self->mutex_);
    // Stamped with platform::clock(), which the fixture points at its virtual clock; waiters are
    // woken for every event.
    self->events_.push_back({handle, event, param, platform::clock().now()});
    self->cv_.notify_all();
    return 1;
  }

  // Returns a copy, so callers iterate without holding the lock.
  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> Of(ROVA_EVENT code) const {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  // Waits (real time, bounded) for the n-th event that satisfies `match`.
  std::optional<Event> Wait(const std::function<bool(const Event&)>& match, size_t n = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    // The predicate recounts from the oldest event at each wake-up, so `n` counts every match
    // since the last Clear, including ones recorded before the call; on timeout it returns
    // nullopt.
    cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const Event& e : events_) {
        if (match(e) && ++seen == n) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Event> Wait(ROVA_EVENT code, size_t n = 1) const {
    return Wait([code](const Event& e) { return e.code == code; }, n);
  }
  void Clear() {
    // Later waits count from scratch.
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

class EngineFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is installed before the backend and any receiver exist, so all timestamps
    // and latencies use it.
    platform::setClockForTesting(&clock_);
    backend_ = sim::SimulatedHidBackend::create();
  }
  void TearDown() override {
    // Teardown order: the engine goes first because it uses the backend and calls into events_,
    // then the backend, then the fakes (their destructors join workers), and the clock last.
    engine_.reset();
    backend_.reset();
    fakes_.clear();
    platform::setClockForTesting(nullptr);
  }

  FakeReceiver::Options ReceiverOptions(uint16_t productId) {
    FakeReceiver::Options o{productId};
    // Ties the receiver's latency to the fixture's clock.
    o.clock = &clock_;
    return o;
  }
  std::shared_ptr<FakeReceiver> MakeReceiver(FakeReceiver::Options o) {
    auto fake = FakeReceiver::Create(o);
    // The fixture keeps a reference, so each receiver lives until TearDown.
    fakes_.push_back(fake);
    return fake;
  }
  // Plugs a device and waits until its arrival has been announced to whoever listens.
  uint64_t Plug(std::shared_ptr<sim::SimDevice> device) {
    const uint64_t plug = backend_->plug(device);
    EXPECT_TRUE(backend_->waitHotplugIdle());
    return plug;
  }

  engine::Engine& Start(engine::Timing timing = {}) {
    engine_ = std::make_unique<engine::Engine>(engine::Engine::Options{backend_, timing});
    // EXPECT rather than ASSERT, so the engine is returned even when Initialize fails.
    EXPECT_EQ(engine_->Initialize(&EventRecorder::Callback, &events_), ROVA_SUCCESS);
    return *engine_;
  }

  ROVA_DEVICE_INFO Info(ROVA_HANDLE h) {
    ROVA_DEVICE_INFO info{};
    EXPECT_TRUE(engine_->Devices().GetDeviceInfo(h, info)) << std::hex << h;
    return info;
  }

  // The handle of the first arrival whose record has that DevType.
  ROVA_HANDLE ArrivalOf(int32_t devType, size_t n = 1) {
    auto e = events_.Wait(
        [&](const Event& ev) {
          if (ev.code != ROVA_EVT_DEVICE_ARRIVAL) return false;
          ROVA_DEVICE_INFO info{};
          // Device info is looked up during each predicate evaluation, so an arrival whose device
          // is already gone no longer matches; the result is 0 on timeout.
          return engine_->Devices().GetDeviceInfo(ev.handle, info) && info.DevType == devType;
        },
        n);
    return e ? e->handle : 0;
  }

  platform::VirtualClock clock_;
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::vector<std::shared_ptr<FakeReceiver>> fakes_;
  EventRecorder events_;
  LogCapture log_;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace enginetest
