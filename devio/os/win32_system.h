// IWin32System over the process's HID backend (platform::hid).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "devio/os/iwin32_system.h"

namespace devio {

// Keeps no per-device state. Its only members are the backends fixed at construction and the map
// of Bluetooth subscriptions.
class Win32System : public IWin32System {
 public:
  // Uses the backend installed for the process at the first call that needs it.
  Win32System();
  // Uses the given backends (tests). Without a Bluetooth one, the platform has no Bluetooth.
  explicit Win32System(std::shared_ptr<platform::hid::Backend> backend,
                       std::shared_ptr<platform::bluetooth::Backend> bluetooth = {});
  // Defaulted: subscriptions still in the map are not unsubscribed. Destruction only drops the
  // backend references they held.
  ~Win32System() override;

  // Lists every HID collection the backend reports. Throws PlatformLibraryMissing rather than
  // returning kErrorModNotFound.
  uint32_t enumerate_interfaces(std::vector<platform::hid::CollectionInfo>& out) override;
  // Opens the collection at path. out is written only when the result is zero.
  uint32_t CreateFileW(const std::string& path, HidHandle& out) override;
  uint32_t HidD_GetAttributes(platform::hid::Device& device,
                              platform::hid::Attributes& out) override;
  uint32_t HidP_GetCaps(platform::hid::Device& device, platform::hid::Caps& out) override;
  uint32_t HidD_GetProductString(platform::hid::Device& device, std::string& out) override;
  // Reports the parent id in lower case.
  uint32_t CM_Get_Parent(platform::hid::Device& device, std::string& out) override;
  // timeout and stop reach the device's read unchanged.
  uint32_t ReadFile(platform::hid::Device& device, std::vector<uint8_t>& report,
                    std::chrono::milliseconds timeout, const platform::Event* stop) override;
  bool read_failed_for_good(platform::hid::Device& device) override;
  uint32_t WriteFile(platform::hid::Device& device, const std::vector<uint8_t>& report,
                     std::chrono::milliseconds timeout) override;
  void CloseHandle(platform::hid::Device& device) override;
  uint32_t RegisterDeviceNotificationW(platform::hid::HotplugCallback callback,
                                       uint64_t& id) override;
  void UnregisterDeviceNotification(uint64_t id) override;
  // Returns instance itself when no collection matches.
  std::string setupdi_parent(const std::string& instance) override;
  // Returns an empty string when no collection matches.
  std::string setupdi_instance_from_path(const std::string& path) override;

  uint32_t BluetoothFindRadios(std::vector<platform::bluetooth::Radio>& out) override;
  uint32_t BluetoothGetDeviceInfo(const std::string& radio, const std::string& address,
                                  platform::bluetooth::DeviceInfo& out) override;
  uint32_t BluetoothRegisterNotification(platform::bluetooth::EventCallback callback,
                                         uint64_t& id) override;
  // Only ids that came from BluetoothRegisterNotification on this object reach a backend; any
  // other id is ignored.
  void BluetoothUnregisterNotification(uint64_t id) override;
  // path may be a HID physical id, a HID path, an instance id, a parent id, or a GATT interface
  // path.
  uint32_t BluetoothDeviceOfPath(const std::string& path,
                                 platform::bluetooth::HidLink& out) override;
  uint32_t BluetoothGATTEnumerateInterfaces(
      std::vector<platform::bluetooth::GattInterface>& out) override;
  uint32_t BluetoothGATTOpen(const std::string& path, GattHandle& out) override;
  uint32_t BluetoothGATTGetServices(platform::bluetooth::GattService& service,
                                    std::vector<platform::bluetooth::GattAttribute>& out) override;
  uint32_t BluetoothGATTGetIncludedServices(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) override;
  uint32_t BluetoothGATTGetCharacteristics(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) override;
  uint32_t BluetoothGATTGetDescriptors(
      platform::bluetooth::GattService& service, uint16_t handle,
      std::vector<platform::bluetooth::GattAttribute>& out) override;
  uint32_t BluetoothGATTGetCharacteristicValue(platform::bluetooth::GattService& service,
                                               uint16_t handle, std::vector<uint8_t>& out) override;
  uint32_t BluetoothGATTGetDescriptorValue(platform::bluetooth::GattService& service,
                                           uint16_t handle, std::vector<uint8_t>& out) override;
  uint32_t BluetoothGATTSetDescriptorValue(platform::bluetooth::GattService& service,
                                           uint16_t handle, bool notify, bool indicate) override;
  uint32_t BluetoothGATTRegisterEvent(platform::bluetooth::GattService& service,
                                      uint16_t characteristic,
                                      platform::bluetooth::ValueCallback callback,
                                      uint64_t& id) override;
  // Always returns zero.
  uint32_t BluetoothGATTUnregisterEvent(platform::bluetooth::GattService& service,
                                        uint64_t id) override;
  uint32_t BluetoothGATTSetCharacteristicValue(platform::bluetooth::GattService& service,
                                               uint16_t handle, const std::vector<uint8_t>& value,
                                               bool withoutResponse) override;
  void BluetoothGATTCloseHandle(platform::bluetooth::GattService& service) override;

 private:
  // Never returns null: it throws PlatformLibraryMissing instead.
  std::shared_ptr<platform::hid::Backend> hid();
  // Never returns null. gatt only chooses which library the exception names.
  std::shared_ptr<platform::bluetooth::Backend> bluetooth(bool gatt);

  // When empty, the process backend is fetched on each call.
  std::shared_ptr<platform::hid::Backend> backend_;
  std::shared_ptr<platform::bluetooth::Backend> bluetooth_;
  bool given_ = false;  // the backends were given: no Bluetooth unless one was
  // Guards subscriptions_ alone.
  std::mutex subscriptions_mutex_;
  // Maps each notification id to the backend that issued it.
  std::map<uint64_t, std::shared_ptr<platform::bluetooth::Backend>> subscriptions_;
};

}  // namespace devio
