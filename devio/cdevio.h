// The library's public entry point: one process-wide object that creates the device
// manager on first use and forwards every manager operation to it. Once the library has
// been shut down no manager is created or returned again (ShutDown in the error record).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/device_manager.h"
#include "devio/idevice_manager.h"

namespace devio {

class CDevio : public IDeviceManager {
 public:
  CDevio() = default;
  // Without an orderly shutdown() while a manager is alive, this flushes the logs and ends
  // the process with exit code 0 (destroying the manager's threads this late could
  // deadlock).
  ~CDevio() override;

  std::vector<std::shared_ptr<IDevice>> devices() override;
  std::vector<std::shared_ptr<IDevice>> devices_on_bus(std::shared_ptr<IHardwareBus> bus) override;
  void swid(unsigned id) override;
  unsigned swid() override;  // 15 when no manager can be had
  bool is_active() override;
  void set_active(bool active) override;
  void report_unreported_error(const char* where) override;
  void enqueue_event_for_runloop(std::function<void()> call, const void* key, const void* key2,
                                 std::string name) override;
  void call_event_from_runloop() override;
  void remove_runloop_events(const void* key, const void* key2) override;
  void persistent_data_directory(std::string directory) override;
  bool config_default(unsigned item, bool* value) override;
  bool config_get(unsigned item, bool* value) override;
  bool config_set(unsigned item, bool value) override;
  bool connectToHardwareBusses() override;
  std::shared_ptr<IDevice> makeDevice(std::shared_ptr<IHardwareDevice> hwdev) override;
  virtual bool manual_subscribe(IDeviceManager::ArrivalRemoval* handler, int delivery);
  virtual void manual_unsubscribe(IDeviceManager::ArrivalRemoval* handler);

  // The manager itself, created if needed; for subscribing to its producers.
  std::shared_ptr<DeviceManager> shared_ptr();

  // Orderly end: shuts every device down and releases the manager. Afterwards no manager is
  // created again.
  void shutdown();
  bool is_shut_down() const;

  // Tests: the bus factory handed to the manager when it is created (empty: the platform's
  // HID bus), and a fresh start after shutdown().
  void set_bus_factory_for_testing(DeviceManager::BusFactory factory);
  void reset_for_testing();

 private:
  std::shared_ptr<DeviceManager> getimpl();         // creates
  std::shared_ptr<DeviceManager> existing() const;  // never creates

  mutable std::mutex mutex_;
  std::shared_ptr<DeviceManager> impl_;
  bool shut_down_ = false;
  bool shutdown_called_ = false;
  DeviceManager::BusFactory bus_factory_;
};

// The process's facade.
CDevio& cdevio();

}  // namespace devio
