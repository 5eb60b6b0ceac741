// The filter that hides from the manager how Bluetooth devices differ: a Bluetooth device
// stays listed while it is paired, whether or not it is in range, and is remembered across
// runs in "paired.xml"; a USB device is listed while plugged in. Every device of the inner
// bus, and of the inner bus's secondary busses, becomes a PairingDevice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ibluetooth_bus.h"
#include "devio/ibluetooth_device.h"
#include "devio/idevice_manager.h"
#include "devio/ihardware_bus.h"
#include "devio/subscriber.h"

namespace devio {

class PairingDevice;

class PairingBus : public IHardwareBus,
                   public Subscriber<IHardwareBus::PlugUnplug>,
                   public Subscriber<IBluetoothBus::RadioArrivalRemovalExternal>,
                   public std::enable_shared_from_this<PairingBus> {
 public:
  static constexpr const char* kCacheFile = "paired.xml";

  PairingBus(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner);
  ~PairingBus() override;

  // ---- IHardwareBus ----
  std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
  void persistent_data_directory(std::string directory) override;
  void refresh() override;

  std::shared_ptr<IHardwareBus> inner() const { return inner_; }
  std::shared_ptr<IDeviceManager> manager() const { return manager_.lock(); }
  std::string cache_path();
  // The device tracked under a path (tests, diagnostics).
  std::shared_ptr<PairingDevice> tracked(const std::string& path);

  // ---- Events ----
  void onPlug(std::shared_ptr<IHardwareDevice> transport) override;
  void onUnplug(std::shared_ptr<IHardwareDevice> transport) override;
  void onPowerChange(bool stand_by) override;
  void onRadioArrival(std::string radio) override;
  void onRadioRemoval(std::string radio) override;

  // ---- What pairing devices and monitors need ----
  void process_unpair(std::shared_ptr<PairingDevice> device);
  bool detect_and_attach_monitor(const std::shared_ptr<IBluetoothDevice>& btdev,
                                 const std::shared_ptr<IHardwareDevice>& transport);
  void attach_loose_monitor(const std::shared_ptr<PairingDevice>& device);
  void destroy_monitor(const std::shared_ptr<IHardwareDevice>& transport);

 protected:
  bool on_subscribe(IHardwareBus::PlugUnplug* s) override;

 private:
  bool subscribe_to_sources();
  void start_bluetooth();
  std::vector<std::shared_ptr<IHardwareDevice>> transports();
  std::shared_ptr<IBluetoothDevice> find_bluetooth_device(const std::string& path);
  std::shared_ptr<PairingDevice> make_device(const std::shared_ptr<IHardwareDevice>& transport,
                                             const std::shared_ptr<IBluetoothDevice>& btdev);
  void untrack(const std::string& path);
  void write_cache();
  void log_tracked(bool plug);
  void produce_plug(const std::shared_ptr<PairingDevice>& device);
  void produce_unplug(const std::shared_ptr<PairingDevice>& device);

  const std::weak_ptr<IDeviceManager> manager_;
  const std::shared_ptr<IHardwareBus> inner_;
  bool bluetooth_active_ = false;
  bool ble_active_ = false;
  bool ble_monitor_ = true;
  bool use_blepp_ = false;

  // devices() runs on the manager's thread, the events on the run-loop thread, and a
  // handler may come back through the bus: recursive.
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<PairingDevice>> tracked_;
  std::map<std::string, std::shared_ptr<IHardwareDevice>> monitors_;  // by Bluetooth address
  std::string cache_path_;
  std::string written_;  // what the cache file holds, as last written
};

}  // namespace devio
