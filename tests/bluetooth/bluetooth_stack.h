// The device library as the tool builds it, with Bluetooth: the HID bus over the simulated
// HID backend, with its Bluetooth bus and GATT bus over the simulated Bluetooth backend,
// the combiner and the pairing filter, in the library's own device manager. The test's
// thread runs the run-loop queue. The backends outlive a stack, so that a second stack
// can stand for the tool started again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/device_manager.h"
#include "devio/os/win32_bus.h"
#include "devio/pairing_bus.h"
#include "devio/pairing_device.h"
#include "devio/subscriber.h"
#include "sim/bluetooth/simulated_bluetooth_backend.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/support/wait.h"

namespace bttest {

// The HID bus with the test's backends as its platform.
class BtHidBus : public devio::Win32Bus {
 public:
  BtHidBus(std::weak_ptr<devio::IDeviceManager> manager,
           std::shared_ptr<platform::hid::Backend> hid,
           std::shared_ptr<platform::bluetooth::Backend> bluetooth)
      : Win32Bus(std::move(manager)), hid_(std::move(hid)), bluetooth_(std::move(bluetooth)) {}
  std::shared_ptr<devio::IWin32System> makeWin32System() override;

 private:
  std::shared_ptr<platform::hid::Backend> hid_;
  std::shared_ptr<platform::bluetooth::Backend> bluetooth_;
};

// Arrivals and removals the manager announces, by path.
class ArrivalLog : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
 public:
  void onDeviceArrival(std::shared_ptr<devio::IDevice> d) override;
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> d) override;
  std::vector<std::string> arrivals() const;
  std::vector<std::string> removals() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> arrivals_, removals_;
};

struct Backends {
  Backends();
  ~Backends();
  std::shared_ptr<sim::SimulatedHidBackend> hid;
  std::shared_ptr<sim::SimulatedBluetoothBackend> bluetooth;
};

class BluetoothStack {
 public:
  struct Options {
    bool bluetooth_active = true;
    bool ble_active = true;
    bool ble_monitor = true;
    bool use_blepp = false;
  };

  BluetoothStack(Backends& backends, std::string directory, Options options);
  ~BluetoothStack();
  BluetoothStack(const BluetoothStack&) = delete;
  BluetoothStack& operator=(const BluetoothStack&) = delete;

  std::shared_ptr<devio::DeviceManager> manager() const;
  std::shared_ptr<BtHidBus> bus() const;
  ArrivalLog& log() { return log_; }

  // Builds the bus stack and lists what is there.
  void start();
  void drain();
  bool pump(const std::function<bool()>& done,
            std::chrono::milliseconds limit = arvex_test::kPatience);
  // Lets everything the backends did reach the manager: their events, the HID bus's
  // thread, the run-loop queue.
  void settle();

  // The device with that product id the manager holds now, if any.
  std::shared_ptr<devio::IDevice> device(uint16_t pid);
  std::shared_ptr<devio::PairingDevice> pairing_device(uint16_t pid);

 private:
  class Manager;
  Backends& backends_;
  std::shared_ptr<Manager> manager_;
  ArrivalLog log_;
};

// The text of a file ("" when it is not there).
std::string file_text(const std::string& path);

}  // namespace bttest
