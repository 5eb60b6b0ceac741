// The single gateway through which the HID transports reach the platform's HID module.
// Everything the HID device and bus do to the system goes through this interface, so that
// another implementation can stand in for the whole platform.
//
// A platform without a working HID backend behaves like a system that lacks the HID
// library: enumeration, opening and hot-plug registration throw DevioException with
// PlatformLibraryMissing (31) and "LoadLibrary hid.dll failed". Without a Bluetooth stack
// the Bluetooth operations throw likewise, with "LoadLibrary bthprops.cpl failed" (radios
// and devices) or "LoadLibrary BluetoothApis.dll failed" (GATT). Every other failure is
// returned as the backend's system error number, unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/hid.h"

namespace platform {
class Event;
}

namespace devio {

// An open collection. Shared so that whoever polls it keeps it alive while somebody else
// closes it: closing ends its reads and writes, the last owner releases the descriptor.
using HidHandle = std::shared_ptr<platform::hid::Device>;
// An open vendor GATT interface, shared for the same reason.
using GattHandle = std::shared_ptr<platform::bluetooth::GattService>;

class IWin32System {
 public:
  virtual ~IWin32System() = default;

  // The collections present now (throws when there is no HID backend).
  virtual uint32_t enumerate_interfaces(std::vector<platform::hid::CollectionInfo>& out) = 0;
  // Opens a collection for reading and writing (throws when there is no HID backend).
  virtual uint32_t CreateFileW(const std::string& path, HidHandle& out) = 0;

  virtual uint32_t HidD_GetAttributes(platform::hid::Device& device,
                                      platform::hid::Attributes& out) = 0;
  virtual uint32_t HidP_GetCaps(platform::hid::Device& device, platform::hid::Caps& out) = 0;
  virtual uint32_t HidD_GetProductString(platform::hid::Device& device, std::string& out) = 0;
  // The instance of the physical device the open collection belongs to, lower case.
  virtual uint32_t CM_Get_Parent(platform::hid::Device& device, std::string& out) = 0;

  virtual uint32_t ReadFile(platform::hid::Device& device, std::vector<uint8_t>& report,
                            std::chrono::milliseconds timeout, const platform::Event* stop) = 0;
  // Whether the handle's reads failed for good (every later read fails at once).
  virtual bool read_failed_for_good(platform::hid::Device& device) = 0;
  virtual uint32_t WriteFile(platform::hid::Device& device, const std::vector<uint8_t>& report,
                             std::chrono::milliseconds timeout) = 0;
  // Ends the handle's pending and later reads and writes; the descriptor itself goes when
  // its last owner lets go.
  virtual void CloseHandle(platform::hid::Device& device) = 0;

  // Hot-plug notification for HID interfaces; the callback runs on the backend's thread
  // (throws when there is no HID backend).
  virtual uint32_t RegisterDeviceNotificationW(platform::hid::HotplugCallback callback,
                                               uint64_t& id) = 0;
  virtual void UnregisterDeviceNotification(uint64_t id) = 0;

  // Device-tree lookups, lower case; empty when not found (setupdi_parent: its input).
  virtual std::string setupdi_parent(const std::string& instance) = 0;
  virtual std::string setupdi_instance_from_path(const std::string& path) = 0;

  // ---- Bluetooth radios and devices ----
  virtual uint32_t BluetoothFindRadios(std::vector<platform::bluetooth::Radio>& out) = 0;
  // What the radio knows of the device. A radio that does not know it answers success with
  // a device neither paired nor connected, as the platform's device query does.
  virtual uint32_t BluetoothGetDeviceInfo(const std::string& radio, const std::string& address,
                                          platform::bluetooth::DeviceInfo& out) = 0;
  // Radio arrivals and removals, device changes and vendor GATT interfaces; the callback
  // runs on the backend's thread.
  virtual uint32_t BluetoothRegisterNotification(platform::bluetooth::EventCallback callback,
                                                 uint64_t& id) = 0;
  virtual void BluetoothUnregisterNotification(uint64_t id) = 0;
  // The Bluetooth device behind a transport path: a HID collection on the Bluetooth bus,
  // the physical id of such collections, or a vendor GATT interface. kErrorNotFound when
  // the path is none of these.
  virtual uint32_t BluetoothDeviceOfPath(const std::string& path,
                                         platform::bluetooth::HidLink& out) = 0;

  // ---- The vendor GATT service ----
  virtual uint32_t BluetoothGATTEnumerateInterfaces(
      std::vector<platform::bluetooth::GattInterface>& out) = 0;
  virtual uint32_t BluetoothGATTOpen(const std::string& path, GattHandle& out) = 0;
  virtual uint32_t BluetoothGATTGetServices(
      platform::bluetooth::GattService& service,
      std::vector<platform::bluetooth::GattAttribute>& out) = 0;
  virtual uint32_t BluetoothGATTGetIncludedServices(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) = 0;
  virtual uint32_t BluetoothGATTGetCharacteristics(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) = 0;
  virtual uint32_t BluetoothGATTGetDescriptors(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) = 0;
  virtual uint32_t BluetoothGATTGetCharacteristicValue(platform::bluetooth::GattService& service,
                                                       uint16_t handle,
                                                       std::vector<uint8_t>& out) = 0;
  virtual uint32_t BluetoothGATTGetDescriptorValue(platform::bluetooth::GattService& service,
                                                   uint16_t handle, std::vector<uint8_t>& out) = 0;
  // Writes a client configuration descriptor.
  virtual uint32_t BluetoothGATTSetDescriptorValue(platform::bluetooth::GattService& service,
                                                   uint16_t handle, bool notify, bool indicate) = 0;
  virtual uint32_t BluetoothGATTRegisterEvent(platform::bluetooth::GattService& service,
                                              uint16_t characteristic,
                                              platform::bluetooth::ValueCallback callback,
                                              uint64_t& id) = 0;
  virtual uint32_t BluetoothGATTUnregisterEvent(platform::bluetooth::GattService& service,
                                                uint64_t id) = 0;
  virtual uint32_t BluetoothGATTSetCharacteristicValue(platform::bluetooth::GattService& service,
                                                       uint16_t handle,
                                                       const std::vector<uint8_t>& value,
                                                       bool withoutResponse) = 0;
  virtual void BluetoothGATTCloseHandle(platform::bluetooth::GattService& service) = 0;
};

}  // namespace devio
