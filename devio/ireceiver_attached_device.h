// What a transport behind a receiver offers besides IHardwareDevice: telling the receiver
// that host software looks after the device. A Device finds it by casting its transport.
#pragma once

namespace devio {

class IReceiverAttachedDevice {
 public:
  virtual ~IReceiverAttachedDevice() = default;
  virtual bool set_software_present() = 0;
  virtual bool set_slot_configured() = 0;
  virtual bool clear_software_present() = 0;
};

}  // namespace devio
