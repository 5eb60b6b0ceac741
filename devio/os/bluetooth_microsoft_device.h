// One paired Bluetooth device, keyed by its 48-bit address, classic (bus type 2) or LE (bus
// type 3): whether it is connected and through which radio, whether it is still paired and
// what it is called, asked of the platform through its bus; and the connect, disconnect
// and unpair events its bus turns the platform's events into.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devio/ibluetooth_device.h"
#include "devio/producer.h"

namespace devio {

class BluetoothMicrosoftBus;

class BluetoothMicrosoftDevice : public IBluetoothDevice,
                                 public Producer<IBluetoothDevice::BtConnect>,
                                 public Producer<IBluetoothDevice::BtFastConnect>,
                                 public Producer<IBluetoothDevice::BtUnpair>,
                                 public std::enable_shared_from_this<BluetoothMicrosoftDevice> {
 public:
  // "AABB:CC:DDEEFF", most significant byte first: the device's identity text.
  static std::string address_text(uint64_t address);
  // "AA:BB:CC:DD:EE:FF", as the platform names it.
  static std::string platform_address(uint64_t address);

  BluetoothMicrosoftDevice(std::weak_ptr<BluetoothMicrosoftBus> bus, uint64_t address,
                           int bus_type);
  ~BluetoothMicrosoftDevice() override;

  bool connected() override;
  std::string connected_radio(const std::string& hid_path, int bus_type) override;
  bool verify_pairing(std::string& radio) override;
  bool visible(const std::string& radio) override;
  int bus_type() override { return bus_type_; }
  std::string name() override;
  bool verify_connection_following_timeout() override;
  std::shared_ptr<IBluetoothBus> bus() override;
  std::string address() override { return text_; }

  uint64_t address_value() const { return address_; }
  void resolve_unknown_connected_radio(const std::string& radio);
  std::string find_radio_via_pnp(const std::string& path);
  // The radio it was last known to be connected through ("unknown", or empty).
  std::string last_connected_radio();

  // What the bus calls on the platform's events.
  void connect(const std::string& radio);
  void disconnect(const std::string& radio);
  void unpair(const std::string& radio);

 protected:
  bool on_subscribe(IBluetoothDevice::BtConnect* s) override;

 private:
  const std::weak_ptr<BluetoothMicrosoftBus> bus_;
  const uint64_t address_;
  const std::string text_;
  const std::string platform_address_;
  const int bus_type_;

  std::mutex mutex_;
  bool connected_ = false;
  bool connected_known_ = false;
  std::string connected_radio_;
};

}  // namespace devio
