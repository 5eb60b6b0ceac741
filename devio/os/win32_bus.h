// The primary hardware bus: lists the HID interfaces attached now and announces their
// arrival and removal as PlugUnplug events, all produced on the bus's own notification
// thread. It owns the handles of the open HID devices once they registered them, closes
// them when a device is to be removed, and answers whether a device is still present.
// Registrations from other threads are marshalled to the notification thread with a
// time-out (win32_notification_request_timeout()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devio/ibluetooth_bus.h"
#include "devio/idevice_manager.h"
#include "devio/ihardware_bus.h"
#include "devio/ihardware_secondary_bus.h"
#include "devio/os/device_broadcast.h"
#include "devio/os/iwin32_system.h"

namespace devio {

class Win32Bus : public IHardwareBus, public std::enable_shared_from_this<Win32Bus> {
 public:
  // Own it through a shared pointer: it hands weak references to itself to its devices.
  explicit Win32Bus(std::weak_ptr<IDeviceManager> manager);
  ~Win32Bus() override;

  void init();
  // The manager this bus reports to (the Bluetooth transports report through it too).
  std::shared_ptr<IDeviceManager> manager() const { return manager_.lock(); }

  std::vector<std::shared_ptr<IHardwareDevice>> devices() override;
  std::vector<std::shared_ptr<IBluetoothBus>> bluetooth_busses() override;
  bool needs_combiner() override { return true; }
  std::vector<std::shared_ptr<IHardwareSecondaryBus>> secondary_busses() override;

  virtual std::shared_ptr<IWin32System> makeWin32System();
  // The notification thread's body: set-up, the loop over posted work, clean-up.
  virtual void window_thread();

  // Starts the notification thread once. Throws DevioException (BusThreadFailed) when it
  // could not start; a later call tries again.
  void lazyStart(bool* window = nullptr, std::shared_ptr<IWin32System>* system = nullptr);
  // The same for a bus that rides on this one: false when the thread could not start, the
  // failure logged and stored in the calling thread's error record.
  bool startFor(std::shared_ptr<IWin32System>& system);

  // 0 when the registration failed (the thread's error record says why).
  uint64_t registerDeviceNotificationAndTakeOwnershipOfHandle(HidHandle handle);
  void unregisterDeviceNotificationAndCloseTrackedHandle(uint64_t notification, HidHandle handle);
  bool verifyDeviceNotificationHandleOpen(uint64_t notification, const HidHandle& handle);
  // Registers for the interfaces of a class: Bluetooth radios (with the custom events of
  // their devices) or the vendor GATT service; 0 on failure.
  uint64_t registerInterfaceNotification(InterfaceClass cls = InterfaceClass::BluetoothRadio);
  void unregisterInterfaceNotification(uint64_t notification);

  bool verify_device_exists(const std::string& path);
  void read_failed_with_disconnect_error(const std::string& path);

  // ---- Platform messages ----
  // Hot-plug arrives here by itself. The platform sends no query-remove or power message,
  // so these post them to the notification thread as the platform would.
  void post_device_change(unsigned long code, DeviceBroadcast header);
  void post_power_broadcast(unsigned event);
  // A query-remove for every handle the bus tracks on that path.
  void query_remove(const std::string& path);
  // Runs on the notification thread.
  void processDeviceChange(unsigned long code, const DeviceBroadcast* header);
  void closeTrackedHandle(uint64_t notification, const HidHandle& handle);

  bool on_notification_thread() const;
  // Waits until the notification thread ran everything posted before (tests).
  bool flush(std::chrono::milliseconds timeout);
  size_t tracked_handles() const;

 protected:
  bool on_subscribe(PlugUnplug* s) override;

 private:
  struct Request {
    enum class State { Pending, Running, Done, Abandoned };
    bool is_handle = false;
    bool unregister = false;
    ErrorCode err = NoError;
    uint32_t sys = 0;
    const char* str = nullptr;
    HidHandle handle;
    uint64_t notification = 0;
    InterfaceClass interface_class = InterfaceClass::Hid;
    uint64_t interface_notification = 0;
    State state = State::Pending;
  };

  static void window_thread_static(Win32Bus* bus);
  bool send_request(const std::shared_ptr<Request>& request, const char* no_window_line,
                    const char* timeout_line);
  void run_request(Request& request);
  void register_handle_worker(Request& request);
  void unregister_handle_worker(Request& request);
  void register_interface_worker(Request& request);
  void unregister_interface_worker(Request& request);
  // The Bluetooth half of an interface registration; false with the request's error set.
  bool register_bluetooth_worker(Request& request, uint64_t notification, uint64_t& subscription);
  bool post(std::function<void()> work);
  // Gives back every notification the bus holds: the hot-plug subscription and the device
  // handles it tracks. Runs on the notification thread, at its end or in the destructor.
  void release_notifications();
  std::vector<std::shared_ptr<IHardwareDevice>> enumerate_interfaces();
  void report_to_manager(const char* where);

  const std::weak_ptr<IDeviceManager> manager_;

  std::mutex start_mutex_;
  bool started_ = false;
  std::shared_ptr<IWin32System> system_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  std::mutex window_mutex_;
  std::condition_variable window_cv_;
  bool window_started_ = false;
  bool window_failed_ = false;
  std::atomic<bool> window_{false};
  std::atomic<bool> window_ended_{false};

  // Work posted to the notification thread, and the requests waiting on it.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable request_cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  uint64_t posted_ = 0, done_ = 0;

  std::vector<std::shared_ptr<IBluetoothBus>> bluetooth_busses_;
  std::vector<std::shared_ptr<IHardwareSecondaryBus>> secondary_busses_;

  mutable std::mutex tracked_mutex_;
  std::map<uint64_t, HidHandle> tracked_;  // notification -> handle; null once closed
  // Interface notification -> hot-plug subscription (0: a class the platform never
  // reports). Only the notification thread touches it.
  std::map<uint64_t, uint64_t> interface_notifications_;
  // Those of them whose subscription is a Bluetooth one.
  std::set<uint64_t> bluetooth_notifications_;
  std::atomic<uint64_t> next_notification_{1};

  // How the platform's hot-plug callback reaches the bus. The callback holds this, never
  // the bus itself: the destructor empties it first, so that a callback that is running or
  // comes late finds no bus instead of a destroyed one.
  struct HotplugGate {
    std::mutex mutex;
    Win32Bus* bus = nullptr;
  };
  const std::shared_ptr<HotplugGate> hotplug_gate_ = std::make_shared<HotplugGate>();
};

}  // namespace devio
