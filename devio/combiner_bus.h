// The filter in front of a bus whose devices expose several HID collections: single-piece
// devices pass through, the pieces of one physical device (same physical id) become one
// CombinerDevice, announced once all the pieces it needs are present.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devio/idevice_manager.h"
#include "devio/ihardware_bus.h"
#include "devio/subscriber.h"

namespace devio {

class CombinerDevice;

class CombinerBus : public IHardwareBus,
                    public Subscriber<IHardwareBus::PlugUnplug>,
                    public std::enable_shared_from_this<CombinerBus> {
 public:
  // Own it through a shared pointer: combined devices hold a weak reference to it.
  CombinerBus(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner);
  ~CombinerBus() override;

  std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
  std::vector<std::shared_ptr<IBluetoothBus>> bluetooth_busses() override;
  std::vector<std::shared_ptr<IHardwareSecondaryBus>> secondary_busses() override;

  std::shared_ptr<IHardwareBus> inner() const { return inner_; }

  // Events of the inner bus.
  void onPlug(std::shared_ptr<IHardwareDevice> piece) override;
  void onUnplug(std::shared_ptr<IHardwareDevice> piece) override;
  void onPowerChange(bool stand_by) override;

 protected:
  bool on_subscribe(IHardwareBus::PlugUnplug* s) override;

 private:
  struct ByPath {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<CombinerDevice>& a,
                    const std::shared_ptr<CombinerDevice>& b) const;
    bool operator()(const std::shared_ptr<CombinerDevice>& a, const std::string& b) const;
    bool operator()(const std::string& a, const std::shared_ptr<CombinerDevice>& b) const;
  };

  bool subscribe_to_inner();

  const std::shared_ptr<IHardwareBus> inner_;
  const std::weak_ptr<IDeviceManager> manager_;

  // devices() runs on callers' threads, the event handlers on the run-loop thread, and an
  // arrival runs devices() again: recursive.
  std::recursive_mutex mutex_;
  std::set<std::shared_ptr<CombinerDevice>, ByPath> combined_;
};

}  // namespace devio
