// The Bluetooth side of the pairing filter: finds the Bluetooth device a transport path
// belongs to, tracks the computer's radios, and turns what the platform tells of its
// devices into per-device connect, disconnect and unpair events. It borrows the HID bus's
// notification thread (every platform message reaches it there), gateway and interface
// notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ibluetooth_bus.h"
#include "devio/os/iwin32_system.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devio {

class BluetoothMicrosoftDevice;
class Win32Bus;

class BluetoothMicrosoftBus : public IBluetoothBus,
                              public Producer<IBluetoothBus::RadioArrivalRemovalInternal>,
                              public Producer<IBluetoothBus::RadioArrivalRemovalExternal>,
                              public Subscriber<IBluetoothBus::RadioArrivalRemovalInternal>,
                              public std::enable_shared_from_this<BluetoothMicrosoftBus> {
 public:
  // Bus type of a radio-wide question that must not walk the device tree.
  static constexpr int kAnyBusType = 5;

  explicit BluetoothMicrosoftBus(std::weak_ptr<Win32Bus> hid_bus);
  ~BluetoothMicrosoftBus() override;

  // ---- IBluetoothBus ----
  std::shared_ptr<IBluetoothDevice> device_paired_on_path(const std::string& path) override;
  // On the HID bus's thread; `header` is a DeviceBroadcast.
  void processDeviceChange(unsigned long code, const void* header) override;

  // Starts the bus once; the radios found meanwhile are announced after the start.
  bool start() override { return lazy_start(); }
  bool lazy_start();
  void stop();
  // Opens every radio the platform lists; `opened` gets those to announce.
  void find_radios(std::vector<std::string>& opened);
  // The internal subscription's handlers: radio arrivals and removals on the run-loop thread.
  void onRadioArrival(std::string radio) override;
  void onRadioRemoval(std::string radio) override;

  // What the device operations ask of the platform.
  bool get_connect_state_via_bgdi(uint64_t address, int bus_type, bool& connected,
                                  std::string& radio, std::string* name);
  bool verify_pairing_via_bgdi(uint64_t address, std::string& radio, int bus_type);
  std::string find_radio_via_pnp(const std::string& path);
  bool radio_present(const std::string& radio);

  std::shared_ptr<BluetoothMicrosoftDevice> device_for_address(uint64_t address);
  std::shared_ptr<BluetoothMicrosoftDevice> make_device(uint64_t address, int bus_type);

  // Where failures no caller sees are reported.
  void report(const char* where);

 private:
  std::shared_ptr<IWin32System> system();
  // A radio the platform lists becomes open; false when it does not list it.
  bool open_radio(const std::string& radio);
  void announce_radio_arrival(const std::string& radio);
  void handle_device_event(const std::string& radio, const void* event);

  const std::weak_ptr<Win32Bus> hid_bus_;

  // Serialises starts (system() takes it again inside one); never held while radios are
  // announced.
  std::recursive_mutex start_mutex_;
  std::atomic<bool> started_{false};
  std::shared_ptr<IWin32System> system_;
  uint64_t interface_notification_ = 0;

  std::mutex radio_mutex_;
  std::map<std::string, std::string> radios_;  // open radio -> its own address

  std::mutex path_mutex_;
  std::map<std::string, std::shared_ptr<IBluetoothDevice>> path_cache_;

  std::mutex device_mutex_;
  std::map<uint64_t, std::shared_ptr<BluetoothMicrosoftDevice>> devices_;
};

}  // namespace devio
