/*
 * Builds the device library's stack over a simulated HID backend. The manager's bus factory
 * creates a SimHidBus, which is a Win32Bus whose system layer reads the simulated backend. The
 * manager turns each transport into a receiver bus or a TestDevice that carries the stack's
 * timings and random source. The manager is also the runloop, so its events wait in a queue until
 * drain runs them on the caller's thread. Teardown stops the devices and runs their last events
 * before it releases the manager and then the backend. WriteLog keeps successful writes under a
 * mutex so that tests can read them from another thread.
 */
#include "tests/support/sim_stack.h"

#include "devio/config_items.h"
#include "devio/os/win32_system.h"
#include "devio/runloop.h"

namespace arvex_test {

SimHidBus::SimHidBus(std::weak_ptr<devio::IDeviceManager> manager,
                     std::shared_ptr<platform::hid::Backend> backend)
    : Win32Bus(std::move(manager)), backend_(std::move(backend)) {}

// The library's Win32 layer is handed the simulated backend, so every HID call it makes lands in
// the models.
std::shared_ptr<devio::IWin32System> SimHidBus::makeWin32System() {
  return std::make_shared<devio::Win32System>(backend_);
}

unsigned TestDevice::random(unsigned lo, unsigned hi) {
  // The test can inject a random source; without one, Device's own is used.
  return rng ? rng(lo, hi) : Device::random(lo, hi);
}

void WriteLog::onWriteReport(std::vector<devio::Byte> report, devio::ErrorCode err, unsigned) {
  // Failed and empty writes are not recorded, so count() and pings() see only reports that went
  // out.
  if (err != devio::NoError || report.empty()) return;
  std::lock_guard lock(mutex_);
  reports_.push_back(std::move(report));
}

std::vector<std::vector<devio::Byte>> WriteLog::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

size_t WriteLog::count() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

size_t WriteLog::pings() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& w : reports_) {
    // Counts reports of at least 7 bytes with byte 2 zero, a high nibble of 1 in byte 3, and a
    // non-zero byte 6. For example, {0x10, 0xFF, 0, 0x1A, 0, 0, 0x33} counts because 0x1A >> 4 is
    // 1 and byte 6 is 0x33.
    if (w.size() >= 7 && w[2] == 0 && (w[3] >> 4) == 1 && w[6] != 0) ++n;
  }
  return n;
}

// The library's manager, making TestDevices with the stack's timings and random numbers,
// and remembering the HID bus it built last.
class SimStack::Manager : public devio::DeviceManager {
 public:
  // The factory runs whenever the manager builds a HID bus. bus_ keeps only the latest one,
  // weakly, so the manager stays its owner; the mutex guards it against concurrent bus() reads.
  Manager(SimStack& stack, std::shared_ptr<sim::SimulatedHidBackend> backend)
      : DeviceManager([this, backend](std::weak_ptr<devio::IDeviceManager> manager) {
          auto bus = std::make_shared<SimHidBus>(std::move(manager), backend);
          bus->init();
          std::lock_guard lock(bus_mutex_);
          bus_ = bus;
          return bus;
        }),
        stack_(stack) {}

  std::shared_ptr<devio::IDevice> makeDevice(
      std::shared_ptr<devio::IHardwareDevice> hwdev) override {
    // A receiver becomes the library's own receiver bus (when receivers are active).
    if (auto bus = make_receiver_bus(hwdev)) {
      std::static_pointer_cast<devio::Device>(bus)->set_timings(stack_.timings);
      return bus;
    }
    // A test's transport wrapper, such as a RelayLink subclass, applies only to direct devices,
    // never to receivers.
    if (stack_.wrapTransport) hwdev = stack_.wrapTransport(hwdev);
    auto device = std::make_shared<TestDevice>(weak_from_this(), hwdev);
    device->rng = stack_.rng;
    device->set_timings(stack_.timings);
    // Timings and the random source are set before initDevice, so they are already in place when
    // the device starts.
    device->initDevice(shared_from_this());
    return device;
  }

  std::shared_ptr<SimHidBus> bus() const {
    std::lock_guard lock(bus_mutex_);
    return bus_.lock();
  }

 private:
  SimStack& stack_;
  mutable std::mutex bus_mutex_;
  std::weak_ptr<SimHidBus> bus_;
};

SimStack::SimStack() : backend_(sim::SimulatedHidBackend::create()) {
  manager_ = std::make_shared<Manager>(*this, backend_);
  // From here on, library events queue on the manager and run only when drain() calls them.
  devio::set_runloop(manager_);
  manager_->config_set(devio::config::direct_devices_active, true);
}

SimStack::~SimStack() {
  // Devices first (they may still talk to the models), then the models.
  manager_->shutdown();
  // Runs the events that shutdown queued while the runloop is still installed.
  drain();
  devio::set_runloop(nullptr);
  manager_.reset();
  backend_.reset();
}

std::shared_ptr<devio::DeviceManager> SimStack::manager() const {
  return manager_;
}

std::shared_ptr<SimHidBus> SimStack::bus() const {
  return manager_->bus();
}

void SimStack::start() {
  // Asking for the device list triggers the first enumeration; drain then runs the events it
  // produced.
  manager_->devices();
  drain();
}

void SimStack::drain() {
  while (manager_->queued_events() > 0) manager_->call_event_from_runloop();
}

bool SimStack::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return waitUntil(
      done, [this] { drain(); }, limit);
}

void SimStack::settleHotplug() {
  // Waits for pending hotplug work in the backend, then lets the bus process it within kPatience.
  backend_->waitHotplugIdle();
  if (auto b = bus()) b->flush(kPatience);
}

std::shared_ptr<TestDevice> SimStack::device(uint16_t pid) {
  for (const auto& d : manager_->devices()) {
    // Skips removed devices. The cast yields null for anything that is not a TestDevice, such as a
    // receiver bus.
    if (d->pid() == pid && !d->removed()) return std::dynamic_pointer_cast<TestDevice>(d);
  }
  return nullptr;
}

std::shared_ptr<TestDevice> SimStack::waitForDevice(uint16_t pid,
                                                    std::shared_ptr<devio::IDevice> other,
                                                    std::chrono::milliseconds limit) {
  std::shared_ptr<TestDevice> found;
  pump(
      [&] {
        found = device(pid);
        // Passing the old device as other waits for a new instance with the same pid, for example
        // after a reconnect.
        return found && found != other;
      },
      limit);
  // Null on timeout, or when the only match found is still other.
  return found != other ? found : nullptr;
}

}  // namespace arvex_test
