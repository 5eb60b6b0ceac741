// A Bluetooth bus: finds the Bluetooth device behind a HID interface and tracks radios.
// Radios are named by the lower-case path of their interface ("unknown" when not known).
#pragma once

#include <memory>
#include <string>

namespace devio {

class IBluetoothDevice;

class IBluetoothBus {
 public:
  // Used only inside a Bluetooth bus.
  class RadioArrivalRemovalInternal {
   public:
    virtual void onRadioArrival(std::string /*radio*/) {}
    virtual void onRadioRemoval(std::string /*radio*/) {}
    virtual ~RadioArrivalRemovalInternal() = default;
  };

  // What the pairing filter subscribes to.
  class RadioArrivalRemovalExternal {
   public:
    virtual void onRadioArrival(std::string /*radio*/) {}
    virtual void onRadioRemoval(std::string /*radio*/) {}
    virtual ~RadioArrivalRemovalExternal() = default;
  };

  virtual ~IBluetoothBus() = default;
  // Starts the bus if it has not started yet. Its first radio arrivals reach the subscribers
  // on the calling thread, so a subscriber starts it before taking the lock its handlers take.
  virtual bool start() { return true; }
  // The Bluetooth device the HID interface belongs to; empty when it is not a Bluetooth one.
  virtual std::shared_ptr<IBluetoothDevice> device_paired_on_path(const std::string& path) = 0;
  // Lets the bus see a platform device-change message (code, and its header or null).
  virtual void processDeviceChange(unsigned long code, const void* header) = 0;
};

}  // namespace devio
