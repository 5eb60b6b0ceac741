// The single owner of the process's busses and devices: builds the bus stack, turns every
// hardware device a bus reports into a Device, announces arrivals and removals, filters
// devices by the configuration items, retries receivers whose paired devices could not be
// enumerated, and owns the run-loop queue, the software id and the active state.
//
// All bus and device bookkeeping runs on the run-loop thread (bus events and the retry
// timer are subscribed with Delivery::RunLoop).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/idevice.h"
#include "devio/idevice_manager.h"
#include "devio/ihardware_bus.h"
#include "devio/ihardware_device.h"
#include "devio/itimer.h"
#include "devio/producer.h"
#include "devio/runloop_queue.h"
#include "devio/subscriber.h"
#include "devio/timer.h"

namespace devio {

class DeviceManager : public IDeviceManager,
                      public RunLoopQueue,
                      public Producer<IDeviceManager::ArrivalRemoval>,
                      public Producer<IDeviceManager::ActiveChanged>,
                      public Producer<IDeviceManager::UnreportedError>,
                      public Subscriber<IHardwareBus::PlugUnplug>,
                      public Subscriber<IDeviceManager::ActiveChanged>,
                      public Subscriber<ITimer::TimerEvent>,
                      public std::enable_shared_from_this<DeviceManager> {
 public:
  static constexpr int kAddBusRetryTimer = 1;
  static constexpr int kFirstRetryDelayMs = 2000;
  static constexpr int kMaxRetries = 9;

  // Makes the platform's primary bus for a manager. Replaced by tests to put a bus of
  // their own at the bottom of the stack.
  using BusFactory =
      std::function<std::shared_ptr<IHardwareBus>(std::weak_ptr<IDeviceManager> manager)>;

  // Creates the manager and installs it as the process's run-loop queue. Own it through a
  // shared pointer only.
  static std::shared_ptr<DeviceManager> create(BusFactory bus_factory = {});

  explicit DeviceManager(BusFactory bus_factory = {});
  ~DeviceManager() override;

  // ---- IDeviceManager ----
  std::vector<std::shared_ptr<IDevice>> devices() override;
  std::vector<std::shared_ptr<IDevice>> devices_on_bus(std::shared_ptr<IHardwareBus> bus) override;
  void swid(unsigned id) override;
  unsigned swid() override;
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

  // With receivers active, the receiver bus for a directly connected receiver, initialised;
  // nullptr for every other hardware device (makeDevice's first step).
  std::shared_ptr<IDevice> make_receiver_bus(std::shared_ptr<IHardwareDevice> hwdev);

  bool addBus(std::shared_ptr<IHardwareBus> bus);
  void removeBus(std::shared_ptr<IHardwareBus> bus);

  // ---- Beyond the interface ----
  bool lazyInit();
  bool initialised() const;
  std::string persistent_data_directory_value() const;
  // Orderly end: shuts every device down and releases the busses; afterwards no event is
  // produced and nothing is queued. The destructor runs it when it has not run.
  void shutdown();
  // Whether a hardware device with this product id is one of the maker's receivers.
  static bool is_receiver_pid(uint16_t pid);
  // Configuration item 6, which every manager of the process shares.
  static bool gatt_option();
  // The receivers waiting for their bus to be added again, and the retry count.
  size_t retry_list_size() const;
  int retry_count() const;

  // ---- Event handlers ----
  void onPlug(std::shared_ptr<IHardwareDevice> hwdev) override;
  void onUnplug(std::shared_ptr<IHardwareDevice> hwdev) override;
  void onPowerChange(bool stand_by) override;
  void onActiveChanged(bool active) override;
  void onTimerEvent(int timer_id) override;

 private:
  bool accept(const std::shared_ptr<IHardwareDevice>& hwdev);
  // Removes every bus of the stack and every device that came from it.
  void drop_bus_stack();
  void dumpDevices();
  std::vector<std::shared_ptr<IHardwareBus>> busses_snapshot() const;
  // The device-list entry for a hardware device, found by its path: an unplug carries a
  // new transport object for the same interface.
  using DeviceList = std::map<std::shared_ptr<IHardwareDevice>, std::shared_ptr<IDevice>>;
  DeviceList::iterator find_entry(const std::shared_ptr<IHardwareDevice>& hwdev);

  BusFactory bus_factory_;

  std::recursive_mutex init_mutex_;     // one lazyInit at a time
  mutable std::recursive_mutex mutex_;  // the lists, the items and the flags below; held briefly
  std::atomic<unsigned> swid_{0};       // read by the devices' read threads
  bool initialised_ = false;
  bool active_ = true;
  std::string data_directory_;
  bool shutting_down_ = false;
  DeviceList device_list_;
  std::vector<std::shared_ptr<IHardwareBus>> bus_list_;    // built by connectToHardwareBusses
  std::vector<std::shared_ptr<IHardwareBus>> subscribed_;  // every bus addBus kept
  std::shared_ptr<Timer> retry_timer_;
  std::vector<std::shared_ptr<IHardwareBus>> retry_list_;
  int retry_count_ = 0;
  std::array<bool, 8> items_{};
};

}  // namespace devio
