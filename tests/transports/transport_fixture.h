// Shared set-up of the transport tests: a private temporary home, the simulated HID
// backend behind a HID bus, a run-loop queue to drain, and a small configurable HID device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ihardware_bus.h"
#include "devio/ihardware_device.h"
#include "devio/os/win32_bus.h"
#include "devio/os/win32_device.h"
#include "devio/os/win32_system.h"
#include "devio/runloop_queue.h"
#include "devio/subscriber.h"
#include "sim/hid/sim_device.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/support/temp_folder.h"

namespace transports_test {

// A device that records what it is sent and sends what the test asks for.
class FakeHid : public sim::SimDevice {
 public:
  explicit FakeHid(sim::DeviceDescription desc) : desc_(std::move(desc)) {}
  sim::DeviceDescription describe() const override { return desc_; }
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t) override {}
  void onOutputReport(uint64_t, size_t, std::vector<uint8_t>) override {}
  bool send(std::vector<uint8_t> report);

 private:
  sim::DeviceDescription desc_;
  std::mutex mutex_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plug_ = 0;
};

// The mouse's layout: short (id 0x10, 7 bytes) and long (id 0x11, 20 bytes) collections.
sim::DeviceDescription twoCollectionDevice(uint16_t pid = 0xA7E0);
sim::DeviceDescription oneCollectionDevice(platform::hid::Caps caps, uint16_t vid = 0x1209,
                                           uint16_t pid = 0xA7E0);

// A HID bus whose gateway is the test's simulated backend.
class TestBus : public devio::Win32Bus {
 public:
  explicit TestBus(std::shared_ptr<platform::hid::Backend> backend)
      : Win32Bus({}), backend_(std::move(backend)) {}
  std::shared_ptr<devio::IWin32System> makeWin32System() override {
    return std::make_shared<devio::Win32System>(backend_);
  }

 private:
  std::shared_ptr<platform::hid::Backend> backend_;
};

// Records every PlugUnplug event: kind ('+', '-', 'p') and device path.
class PlugRecorder : public devio::Subscriber<devio::IHardwareBus::PlugUnplug> {
 public:
  void onPlug(std::shared_ptr<devio::IHardwareDevice> d) override;
  void onUnplug(std::shared_ptr<devio::IHardwareDevice> d) override;
  void onPowerChange(bool stand_by) override;
  std::vector<std::string> events() const;
  std::vector<std::shared_ptr<devio::IHardwareDevice>> plugged() const;
  std::function<void()> on_event;  // runs inside every handler

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<devio::IHardwareDevice>> plugged_;
};

// Records Read events.
class ReadRecorder : public devio::Subscriber<devio::IHardwareDevice::Read> {
 public:
  struct Entry {
    std::vector<devio::Byte> report;
    unsigned error;
    unsigned length;
  };
  void onRead(std::vector<devio::Byte> report, bool, unsigned error, unsigned length) override;
  std::vector<Entry> entries() const;
  std::function<void(const Entry&)> on_read;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class WriteRecorder : public devio::Subscriber<devio::IHardwareDevice::Write> {
 public:
  void onWrite(std::vector<devio::Byte> report, devio::ErrorCode err, unsigned sys) override;
  std::vector<std::pair<devio::ErrorCode, unsigned>> results() const;
  std::vector<std::vector<devio::Byte>> reports() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<devio::ErrorCode, unsigned>> results_;
  std::vector<std::vector<devio::Byte>> reports_;
};

// Waits until `done` holds (tests/support/wait.h).
bool eventually(const std::function<bool()>& done);

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs a device and waits until the bus has seen it arrive.
  uint64_t plug(std::shared_ptr<sim::SimDevice> device);
  void unplug(uint64_t plugId);
  // Runs queued run-loop calls until none is left.
  void drain();
  std::shared_ptr<devio::Win32Device> deviceFor(const std::string& path);

  std::unique_ptr<arvex_test::TempFolder> home_;
  std::shared_ptr<sim::SimulatedHidBackend> sim_;
  std::shared_ptr<devio::RunLoopQueue> queue_;
  std::shared_ptr<TestBus> bus_;
};

}  // namespace transports_test
