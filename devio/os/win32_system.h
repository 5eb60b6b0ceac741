// IWin32System over the process's HID backend (platform::hid).
#pragma once

#include <memory>

#include "devio/os/iwin32_system.h"

namespace devio {

class Win32System : public IWin32System {
 public:
  // Uses the backend installed for the process at the first call that needs it.
  Win32System();
  // Uses the given backend (tests).
  explicit Win32System(std::shared_ptr<platform::hid::Backend> backend);
  ~Win32System() override;

  uint32_t enumerate_interfaces(std::vector<platform::hid::CollectionInfo>& out) override;
  uint32_t CreateFileW(const std::string& path, HidHandle& out) override;
  uint32_t HidD_GetAttributes(platform::hid::Device& device,
                              platform::hid::Attributes& out) override;
  uint32_t HidP_GetCaps(platform::hid::Device& device, platform::hid::Caps& out) override;
  uint32_t HidD_GetProductString(platform::hid::Device& device, std::string& out) override;
  uint32_t CM_Get_Parent(platform::hid::Device& device, std::string& out) override;
  uint32_t ReadFile(platform::hid::Device& device, std::vector<uint8_t>& report,
                    std::chrono::milliseconds timeout, const platform::Event* stop) override;
  bool read_failed_for_good(platform::hid::Device& device) override;
  uint32_t WriteFile(platform::hid::Device& device, const std::vector<uint8_t>& report,
                     std::chrono::milliseconds timeout) override;
  void CloseHandle(platform::hid::Device& device) override;
  uint32_t RegisterDeviceNotificationW(platform::hid::HotplugCallback callback,
                                       uint64_t& id) override;
  void UnregisterDeviceNotification(uint64_t id) override;
  std::string setupdi_parent(const std::string& instance) override;
  std::string setupdi_instance_from_path(const std::string& path) override;

 private:
  std::shared_ptr<platform::hid::Backend> hid();

  std::shared_ptr<platform::hid::Backend> backend_;
};

}  // namespace devio
