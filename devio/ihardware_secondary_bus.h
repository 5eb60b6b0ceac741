// A bus that also wants to see the primary bus's device-change notifications.
#pragma once

#include "devio/ihardware_bus.h"

namespace devio {

class IHardwareSecondaryBus : public IHardwareBus {
 public:
  // The platform's device-change code and its broadcast header (or null).
  virtual void processDeviceChange(unsigned long /*code*/, const void* /*header*/) {}
};

}  // namespace devio
