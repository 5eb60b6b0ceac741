// The device library as the tool runs it, on the simulated HID backend: the library's own
// device manager builds its bus stack (HID bus, combiner) over the simulated backend, admits
// directly connected devices, and announces a Device for every device plugged in (with
// receivers active, a receiver becomes the library's receiver bus, each of its paired
// devices a Device). The test's thread runs the run-loop queue (drain, pump). Every Device
// gets the test's timings and random numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devio/device.h"
#include "devio/device_manager.h"
#include "devio/idevice.h"
#include "devio/os/win32_bus.h"
#include "devio/subscriber.h"
#include "platform/hid.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/support/wait.h"

namespace arvex_test {

// The HID bus with the given backend as its platform gateway.
class SimHidBus : public devio::Win32Bus {
 public:
  SimHidBus(std::weak_ptr<devio::IDeviceManager> manager,
            std::shared_ptr<platform::hid::Backend> backend);
  std::shared_ptr<devio::IWin32System> makeWin32System() override;

 private:
  std::shared_ptr<platform::hid::Backend> backend_;
};

// A Device whose random numbers a test may choose (cookies, ping bytes, pauses).
class TestDevice : public devio::Device {
 public:
  using Device::Device;
  unsigned random(unsigned lo, unsigned hi) override;
  std::function<unsigned(unsigned lo, unsigned hi)> rng;
  // Puts something in front of the transport of every Device made from now on.
  std::function<std::shared_ptr<devio::IHardwareDevice>(std::shared_ptr<devio::IHardwareDevice>)>
      wrapTransport;
};

// What the Devices wrote, in order, as the transports sent it (report id of the collection
// first, padded to its length): every write outcome the Device reports.
class WriteLog : public devio::Subscriber<devio::IDevice::WriteReport> {
 public:
  void onWriteReport(std::vector<devio::Byte> report, devio::ErrorCode err, unsigned sys) override;
  std::vector<std::vector<devio::Byte>> reports() const;  // the successful writes
  size_t count() const;
  // Writes that were root pings (index 0, function 1, non-zero ping byte).
  size_t pings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<devio::Byte>> reports_;
};

class SimStack {
 public:
  class Manager;

  SimStack();
  ~SimStack();
  SimStack(const SimStack&) = delete;
  SimStack& operator=(const SimStack&) = delete;

  // Given to every Device the manager makes from now on.
  devio::DeviceTimings timings;
  // Chooses the random numbers of every Device made from now on (nullptr: the C library's).
  std::function<unsigned(unsigned lo, unsigned hi)> rng;
  // Puts something in front of the transport of every Device made from now on.
  std::function<std::shared_ptr<devio::IHardwareDevice>(std::shared_ptr<devio::IHardwareDevice>)>
      wrapTransport;

  std::shared_ptr<sim::SimulatedHidBackend> backend() const { return backend_; }
  std::shared_ptr<devio::DeviceManager> manager() const;
  // The HID bus at the bottom of the manager's stack now (the stack may be rebuilt).
  std::shared_ptr<SimHidBus> bus() const;

  // Builds the bus stack (the first devices() of the tool does this).
  void start();
  // Runs queued run-loop calls on this thread until none is left.
  void drain();
  // Drains until `done()` holds; false when the deadline passed first.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);
  // Waits until the hot-plug events of the backend reached the bus and its thread ran them.
  void settleHotplug();

  // The device with that product id the manager holds now, if any.
  std::shared_ptr<TestDevice> device(uint16_t pid);
  // Pumps until the manager announced a device with that product id that is not `other`.
  std::shared_ptr<TestDevice> waitForDevice(uint16_t pid,
                                            std::shared_ptr<devio::IDevice> other = {},
                                            std::chrono::milliseconds limit = kPatience);

 private:
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace arvex_test
