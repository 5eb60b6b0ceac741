// The simulated Bluetooth backend: radios that tests plug and unplug, devices that pair,
// connect, go out of range and are forgotten, each radio with its own view of a device, and
// the two ways a device's reports travel while its link is up: HID collections on the
// Bluetooth bus (plugged into the simulated HID backend) and the vendor GATT service.
//
// A device model (the simulated mouse) talks through the GATT service as it would through
// its USB collections: it is plugged into this backend's GATT side, gets every written
// value as an output report and sends its input reports, which leave as notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "sim/hid/sim_device.h"
#include "sim/hid/simulated_hid_backend.h"

namespace sim {

struct BluetoothDeviceConfig {
  std::string address;  // "00:00:5E:00:53:A1"
  platform::bluetooth::Kind kind = platform::bluetooth::Kind::Le;
  std::string name = "Arvex Tessaro";
  uint16_t vendorId = 0;  // its device id; 0: unknown
  uint16_t productId = 0;
  // Plugged into the HID backend as collections on the Bluetooth bus while the link is up.
  std::shared_ptr<SimDevice> hid;
  // Speaks through the vendor GATT service while the link is up.
  std::shared_ptr<SimDevice> gatt;
  // Which I/O characteristic the service offers: fixed length (19-byte values, written
  // with response) or variable length (written without response).
  bool gattFixedLength = false;
  // False: the I/O characteristic lacks its client configuration (a faulty device).
  bool gattClientConfiguration = true;
};

class SimulatedBluetoothBackend final : public platform::bluetooth::Backend {
 public:
  enum class Step {
    Radios,
    Devices,
    DeviceInfo,
    GattInterfaces,
    OpenGatt,
    ClientConfiguration,
    SubscribeValue,
    Write,
    Subscribe
  };

  // `hid` takes the devices' HID collections; without it they have none.
  static std::shared_ptr<SimulatedBluetoothBackend> create(
      std::shared_ptr<SimulatedHidBackend> hid = {});
  ~SimulatedBluetoothBackend() override;

  // ---- Radios ----
  // Adds a radio ("hci0" -> "sim:bt/hci0"); a radio added again keeps its pairings.
  std::string addRadio(const std::string& name = "hci0");
  // Its links drop with it, without device events.
  void removeRadio(const std::string& radio);
  std::string radioAddress(const std::string& radio) const;

  // ---- Devices ----
  void addDevice(BluetoothDeviceConfig config);
  // The radio has seen the device (a scan), without pairing it.
  void see(const std::string& radio, const std::string& address);
  void pair(const std::string& radio, const std::string& address);
  // The radio forgets the device (its link drops first).
  void unpair(const std::string& radio, const std::string& address);
  void connect(const std::string& radio, const std::string& address);
  // The link drops (out of range, switched off); the pairing stays.
  void disconnect(const std::string& radio, const std::string& address);
  void rename(const std::string& address, const std::string& name);
  // The interface path of the device's vendor service (the same on every link).
  std::string gattPath(const std::string& address) const;

  // ---- Faults ----
  void failNext(Step step, uint32_t error, int count = 1);

  // ---- Introspection ----
  // Every value written to the device's I/O characteristic, in order.
  std::vector<std::vector<uint8_t>> gattWrites(const std::string& address) const;
  // Whether the device's I/O characteristic notifies now.
  bool gattNotifying(const std::string& address) const;
  // Input reports of the device that no notification carried (not configured).
  int droppedNotifications() const;
  int openGattHandles() const;
  // Waits (real time, bounded) until every event queued so far has been delivered.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // ---- platform::bluetooth::Backend ----
  std::string name() const override { return "simulated"; }
  uint32_t radios(std::vector<platform::bluetooth::Radio>& out) override;
  uint32_t devices(std::vector<platform::bluetooth::DeviceInfo>& out) override;
  uint32_t deviceInfo(const std::string& radio, const std::string& address,
                      platform::bluetooth::DeviceInfo& out) override;
  uint32_t gattInterfaces(std::vector<platform::bluetooth::GattInterface>& out) override;
  uint32_t openGatt(const std::string& path,
                    std::unique_ptr<platform::bluetooth::GattService>& out) override;
  uint32_t subscribe(platform::bluetooth::EventCallback callback, uint64_t& id) override;
  void unsubscribe(uint64_t id) override;

  struct Core;

 private:
  SimulatedBluetoothBackend();
  std::shared_ptr<Core> core_;
};

}  // namespace sim
