// A Device on a simulated mouse: a stand-in manager, the run-loop queue drained on the
// test thread, short time-outs, and helpers to read what went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devio/device.h"
#include "devio/runloop_queue.h"
#include "devio/subscriber.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/device/sim_transport.h"

namespace devtest {

using namespace std::chrono_literals;

class FakeManager : public devio::IDeviceManager,
                    public devio::Producer<devio::IDeviceManager::ActiveChanged> {
 public:
  explicit FakeManager(std::shared_ptr<devio::RunLoopQueue> q) : queue(std::move(q)) {}
  std::vector<std::shared_ptr<devio::IDevice>> devices() override { return {}; }
  std::vector<std::shared_ptr<devio::IDevice>> devices_on_bus(
      std::shared_ptr<devio::IHardwareBus>) override {
    return {};
  }
  void swid(unsigned id) override { swid_ = id & 0x0F; }
  unsigned swid() override { return swid_; }
  bool is_active() override { return active_; }
  void set_active(bool active) override {
    active_ = active;
    produce([active](ActiveChanged* s) { s->onActiveChanged(active); },
            "FakeManager::ActiveChanged::onActiveChanged");
  }
  void report_unreported_error(const char*) override { ++unreported; }
  void enqueue_event_for_runloop(std::function<void()> call, const void* key, const void* key2,
                                 std::string name) override {
    queue->enqueue_event_for_runloop(std::move(call), key, key2, std::move(name));
  }
  void call_event_from_runloop() override { queue->call_event_from_runloop(); }
  void remove_runloop_events(const void* key, const void* key2) override {
    queue->remove_runloop_events(key, key2);
  }
  void persistent_data_directory(std::string) override {}
  bool config_default(unsigned, bool* value) override {
    *value = false;
    return true;
  }
  bool config_get(unsigned item, bool* value) override {
    *value = item == 7 && brb;
    return true;
  }
  bool config_set(unsigned, bool) override { return true; }
  bool connectToHardwareBusses() override { return true; }
  std::shared_ptr<devio::IDevice> makeDevice(std::shared_ptr<devio::IHardwareDevice>) override {
    return nullptr;
  }

  std::shared_ptr<devio::RunLoopQueue> queue;
  bool brb = false;
  int unreported = 0;

 private:
  unsigned swid_ = 12;
  bool active_ = true;
};

// A Device whose random numbers a test may choose.
class TestDevice : public devio::Device {
 public:
  using Device::Device;
  unsigned random(unsigned lo, unsigned hi) override {
    if (rng) return rng(lo, hi);
    return Device::random(lo, hi);
  }
  std::function<unsigned(unsigned, unsigned)> rng;
};

// Records the device's connect events.
class ConnectLog : public devio::Subscriber<devio::IDevice::Connect> {
 public:
  void onConnect(std::shared_ptr<devio::IDevice>, bool by_us) override {
    ++connects;
    last_configured_by_us = by_us;
  }
  void onDisconnect(std::shared_ptr<devio::IDevice>) override { ++disconnects; }
  void onFirmwareChanged(std::shared_ptr<devio::IDevice>) override { ++firmware_changes; }
  int connects = 0, disconnects = 0, firmware_changes = 0;
  bool last_configured_by_us = false;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = std::make_shared<devio::RunLoopQueue>();
    devio::set_runloop(queue);
    manager = std::make_shared<FakeManager>(queue);
    backend = sim::SimulatedHidBackend::create();
    timings.answer_timeout_ms = 100;
    timings.ping_pause_base_ms = 0;
    timings.ping_pause_spread_ms = 0;
    timings.connect_deferral_ms = 100;
    timings.deactivation_delay_ms = 50;
  }

  void TearDown() override {
    device.reset();
    if (transport) transport->detach();
    transport.reset();
    devio::set_runloop(nullptr);
  }

  static sim::MouseConfig withFirmware(uint16_t version, uint16_t build) {
    sim::MouseConfig c;
    c.mainFirmware = {version, build};
    return c;
  }

  uint64_t plugMouse(const sim::MouseConfig& config = {}) {
    if (mouse) {
      if (auto plug = backend->plugOf(*mouse)) backend->unplug(*plug);
    }
    mouse = std::make_shared<sim::SimulatedMouse>(config);
    setFaults({});
    const uint64_t plug = backend->plug(mouse);
    backend->waitHotplugIdle();
    return plug;
  }

  // Fault knobs of the mouse, always without the USB frame of latency.
  void setFaults(sim::MouseFaults faults) {
    faults.latency = 0us;
    mouse->setFaults(faults);
  }

  void makeDevice(const sim::MouseConfig& config = {},
                  int bus_type = devio::IHardwareDevice::kDirectHid) {
    const uint64_t plug = plugMouse(config);
    transport = std::make_shared<SimTransport>(backend, platform::usb_ids::kMousePid, bus_type);
    transport->attach(plug);
    device = std::make_shared<TestDevice>(manager, transport);
    device->set_timings(timings);
    ASSERT_TRUE(device->initDevice(manager));
  }

  // Replaces the mouse on the cable by another one; the transport follows it.
  void replaceMouse(const sim::MouseConfig& config) {
    const uint64_t plug = plugMouse(config);
    transport->attach(plug);
  }

  // Runs queued run-loop calls on this thread until `done` holds (bounded in real time).
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (queue->queued_events() > 0) queue->call_event_from_runloop();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  void drain() {
    while (queue->queued_events() > 0) queue->call_event_from_runloop();
  }

  template <class I>
  std::shared_ptr<I> feature(int id) {
    return devio::feature_as<I>(*device, id);
  }

  // Writes that were root pings (index 0, function 1, non-zero ping byte).
  size_t pingsWritten() {
    size_t n = 0;
    for (const auto& w : transport->writes()) {
      if (w.size() >= 7 && w[2] == 0 && (w[3] >> 4) == 1 && w[6] != 0) ++n;
    }
    return n;
  }

  devio::DeviceTimings timings;
  std::shared_ptr<devio::RunLoopQueue> queue;
  std::shared_ptr<FakeManager> manager;
  std::shared_ptr<sim::SimulatedHidBackend> backend;
  std::shared_ptr<sim::SimulatedMouse> mouse;
  std::shared_ptr<SimTransport> transport;
  std::shared_ptr<TestDevice> device;
};

}  // namespace devtest
