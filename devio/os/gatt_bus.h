// The Bluetooth LE transport's bus: lists the interfaces of the vendor GATT service that
// the platform exposes and announces their arrival and removal. A secondary bus of the HID
// bus: it borrows that bus's notification thread and gateway and owns no thread itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ihardware_secondary_bus.h"
#include "devio/os/iwin32_system.h"

namespace devio {

class Win32Bus;

class GattBus : public IHardwareSecondaryBus, public std::enable_shared_from_this<GattBus> {
 public:
  explicit GattBus(std::weak_ptr<Win32Bus> hid_bus);
  ~GattBus() override;

  std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
  // On the HID bus's thread; `header` is a DeviceBroadcast.
  void processDeviceChange(unsigned long code, const void* header) override;

  bool lazyStart();
  bool verify_device_exists(const std::string& path);
  void read_failed_with_disconnect_error(const std::string& path);

 protected:
  bool on_subscribe(PlugUnplug* s) override;

 private:
  std::shared_ptr<IHardwareDevice> make_device(const std::string& path);

  const std::weak_ptr<Win32Bus> hid_bus_;
  std::mutex start_mutex_;
  bool started_ = false;
  std::shared_ptr<IWin32System> system_;
  uint64_t interface_notification_ = 0;
};

}  // namespace devio
