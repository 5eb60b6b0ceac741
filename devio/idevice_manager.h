// What the layers of the library need from the device manager (and the facade): its
// devices, the software id, the active state, the run-loop queue and the configuration
// items. Implementations also produce the four events declared here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devio/error_code.h"

namespace devio {

class IDevice;
class IHardwareBus;
class IHardwareDevice;

class IDeviceManager {
 public:
  class ArrivalRemoval {
   public:
    virtual void onDeviceArrival(std::shared_ptr<IDevice> /*device*/) {}
    virtual void onDeviceRemoval(std::shared_ptr<IDevice> /*device*/) {}
    virtual ~ArrivalRemoval() = default;
  };

  class ActiveChanged {
   public:
    virtual void onActiveChanged(bool /*active*/) {}
    virtual ~ActiveChanged() = default;
  };

  class UnreportedError {
   public:
    virtual void onUnreportedError(const char* /*where*/, ErrorCode /*err*/, const char* /*str*/,
                                   unsigned long /*sys*/) {}
    virtual ~UnreportedError() = default;
  };

  class RunLoopEvent {
   public:
    virtual void onRunLoopEvent() {}
    virtual ~RunLoopEvent() = default;
  };

  virtual ~IDeviceManager() = default;
  virtual std::vector<std::shared_ptr<IDevice>> devices() = 0;
  virtual std::vector<std::shared_ptr<IDevice>> devices_on_bus(
      std::shared_ptr<IHardwareBus> bus) = 0;
  virtual void swid(unsigned id) = 0;  // low 4 bits kept
  virtual unsigned swid() = 0;
  virtual bool is_active() = 0;
  virtual void set_active(bool active) = 0;
  virtual void report_unreported_error(const char* where) = 0;
  virtual void enqueue_event_for_runloop(std::function<void()> call, const void* key,
                                         const void* key2, std::string name) = 0;
  virtual void call_event_from_runloop() = 0;
  virtual void remove_runloop_events(const void* key, const void* key2) = 0;
  virtual void persistent_data_directory(std::string directory) = 0;
  virtual bool config_default(unsigned item, bool* value) = 0;
  virtual bool config_get(unsigned item, bool* value) = 0;
  virtual bool config_set(unsigned item, bool value) = 0;
  virtual bool connectToHardwareBusses() = 0;
  virtual std::shared_ptr<IDevice> makeDevice(std::shared_ptr<IHardwareDevice> hwdev) = 0;
};

}  // namespace devio
