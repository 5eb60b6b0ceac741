// A source of hardware devices: lists the devices present and announces arrivals and
// removals as PlugUnplug events. Busses may wrap other busses (the combiner and pairing
// filters).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devio/producer.h"

namespace devio {

class IBluetoothBus;
class IHardwareDevice;
class IHardwareSecondaryBus;

namespace hardware_bus_events {
class PlugUnplug {
 public:
  virtual void onPlug(std::shared_ptr<IHardwareDevice> /*device*/) {}
  // The device is identified by its path; it need not be the object that was plugged.
  virtual void onUnplug(std::shared_ptr<IHardwareDevice> /*device*/) {}
  virtual void onPowerChange(bool /*stand_by*/) {}
  virtual ~PlugUnplug() = default;
};
}  // namespace hardware_bus_events

class IHardwareBus : public Producer<hardware_bus_events::PlugUnplug> {
 public:
  using PlugUnplug = hardware_bus_events::PlugUnplug;

  ~IHardwareBus() override = default;
  virtual std::vector<std::shared_ptr<IHardwareDevice>> devices() = 0;
  virtual int bus_query() { return 0; }
  virtual std::vector<std::shared_ptr<IBluetoothBus>> bluetooth_busses() { return {}; }
  virtual void persistent_data_directory(std::string /*directory*/) {}
  virtual bool needs_combiner() { return false; }
  virtual std::vector<std::shared_ptr<IHardwareSecondaryBus>> secondary_busses() { return {}; }
  virtual void refresh() {}
};

}  // namespace devio
