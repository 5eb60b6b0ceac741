// The header of a device-change notification as the HID bus hands it to its own
// processing and to the Bluetooth and secondary busses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devio/os/iwin32_system.h"

namespace devio {

// Device-change codes.
inline constexpr unsigned long kDbtDeviceArrival = 0x8000;
inline constexpr unsigned long kDbtDeviceQueryRemove = 0x8001;
inline constexpr unsigned long kDbtDeviceQueryRemoveFailed = 0x8002;
inline constexpr unsigned long kDbtDeviceRemovePending = 0x8003;
inline constexpr unsigned long kDbtDeviceRemoveComplete = 0x8004;
// A device-specific event on a handle: here, what a Bluetooth radio tells of its devices.
inline constexpr unsigned long kDbtCustomEvent = 0x8006;

// Power event handled by the bus: automatic resume.
inline constexpr unsigned kPbtApmResumeAutomatic = 18;

// The vendor GATT service's interfaces are the third class.
enum class InterfaceClass { Hid, BluetoothRadio, QrpGatt };

struct DeviceBroadcast {
  enum class Type { DeviceInterface = 5, Handle = 6, Other = 0 };
  Type type = Type::DeviceInterface;
  // DeviceInterface broadcasts:
  InterfaceClass interface_class = InterfaceClass::Hid;
  std::string path;
  // Handle broadcasts: the notification and the handle it tracks.
  uint64_t notification = 0;
  HidHandle handle;
  // Custom events: the Bluetooth event, and (in `path`) the radio it is of.
  std::shared_ptr<const platform::bluetooth::Event> bluetooth;
};

}  // namespace devio
