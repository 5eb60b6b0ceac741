/*
 * Builds the device library's manager over the simulated HID and Bluetooth backends and runs its
 * run-loop queue on the test's thread. The Manager's bus factory creates and initialises a
 * BtHidBus and keeps only a weak reference to it, which bus() locks. The stack's constructor
 * installs the manager as the run-loop, sets its config and subscribes the arrival log. The
 * destructor shuts the manager down, drains the queue and only then clears the run-loop. settle
 * waits on the backends, flushes the bus and drains the queue three times over, because each step
 * can queue work for another.
 */
#include "tests/bluetooth/bluetooth_stack.h"

#include <fstream>
#include <sstream>

#include "devio/config_items.h"
#include "devio/device.h"
#include "devio/os/win32_system.h"
#include "devio/runloop.h"

namespace bttest {

std::shared_ptr<devio::IWin32System> BtHidBus::makeWin32System() {
  return std::make_shared<devio::Win32System>(hid_, bluetooth_);
}

void ArrivalLog::onDeviceArrival(std::shared_ptr<devio::IDevice> d) {
  std::lock_guard lock(mutex_);
  arrivals_.push_back(d->path());
}

void ArrivalLog::onDeviceRemoval(std::shared_ptr<devio::IDevice> d) {
  std::lock_guard lock(mutex_);
  removals_.push_back(d->path());
}

std::vector<std::string> ArrivalLog::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::vector<std::string> ArrivalLog::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

Backends::Backends()
    : hid(sim::SimulatedHidBackend::create()),
      bluetooth(sim::SimulatedBluetoothBackend::create(hid)) {}

// Releases the Bluetooth backend, which was created over the HID one, before the HID backend.
Backends::~Backends() {
  bluetooth.reset();
  hid.reset();
}

class BluetoothStack::Manager : public devio::DeviceManager {
 public:
  explicit Manager(Backends& backends)
      : DeviceManager([this, &backends](std::weak_ptr<devio::IDeviceManager> manager) {
          auto bus =
              std::make_shared<BtHidBus>(std::move(manager), backends.hid, backends.bluetooth);
          bus->init();
          std::lock_guard lock(bus_mutex_);
          bus_ = bus;
          return bus;
        }) {}

  std::shared_ptr<BtHidBus> bus() const {
    std::lock_guard lock(bus_mutex_);
    return bus_.lock();
  }

 private:
  mutable std::mutex bus_mutex_;
  std::weak_ptr<BtHidBus> bus_;
};

BluetoothStack::BluetoothStack(Backends& backends, std::string directory, Options options)
    : backends_(backends), manager_(std::make_shared<Manager>(backends)) {
  devio::set_runloop(manager_);
  manager_->config_set(devio::config::direct_devices_active, true);
  manager_->config_set(devio::config::bluetooth_active, options.bluetooth_active);
  manager_->config_set(devio::config::ble_active, options.ble_active);
  manager_->config_set(devio::config::ble_monitor, options.ble_monitor);
  manager_->config_set(devio::config::use_blepp, options.use_blepp);
  manager_->persistent_data_directory(std::move(directory));
  log_.subscribe(manager(), devio::Delivery::Immediate);
}

BluetoothStack::~BluetoothStack() {
  manager_->shutdown();
  // Events queued by shutdown run here, while the manager is still the run-loop.
  drain();
  devio::set_runloop(nullptr);
  manager_.reset();
}

std::shared_ptr<devio::DeviceManager> BluetoothStack::manager() const {
  return manager_;
}

std::shared_ptr<BtHidBus> BluetoothStack::bus() const {
  return manager_->bus();
}

void BluetoothStack::start() {
  // Asking for the device list makes the manager build its buses; settle then lets the first
  // enumeration arrive.
  manager_->devices();
  settle();
}

void BluetoothStack::drain() {
  while (manager_->queued_events() > 0) manager_->call_event_from_runloop();
}

bool BluetoothStack::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Draining is the wait's step, so done is checked against the manager's state after its queued
  // events have run.
  return arvex_test::waitUntil(
      done, [this] { drain(); }, limit);
}

void BluetoothStack::settle() {
  // Each step may cause work for the next, and the run-loop for the first again.
  for (int round = 0; round < 3; ++round) {
    backends_.bluetooth->waitIdle();
    backends_.hid->waitHotplugIdle();
    // No bus exists before the manager has built one.
    if (auto b = bus()) b->flush(arvex_test::kPatience);
    drain();
  }
}

std::shared_ptr<devio::IDevice> BluetoothStack::device(uint16_t pid) {
  for (const auto& d : manager_->devices()) {
    // Devices already marked removed are skipped, and the first match wins.
    if (d->pid() == pid && !d->removed()) return d;
  }
  return nullptr;
}

std::shared_ptr<devio::PairingDevice> BluetoothStack::pairing_device(uint16_t pid) {
  auto d = std::dynamic_pointer_cast<devio::Device>(device(pid));
  // Null when the device is not a devio::Device or its hardware is not a pairing device.
  return d ? std::dynamic_pointer_cast<devio::PairingDevice>(d->hardware_device()) : nullptr;
}

std::string file_text(const std::string& path) {
  // A file that cannot be opened leaves s empty, so "" is returned.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bttest
