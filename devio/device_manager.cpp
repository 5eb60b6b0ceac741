/*
 * Keeps the process's device list in step with its busses. connectToHardwareBusses builds a bus
 * stack: a base bus, optionally wrapped by a CombinerBus and then a PairingBus, plus the base's
 * secondary busses. addBus subscribes to each bus's plug events and feeds every hardware device it
 * reports through onPlug. onPlug makes either a Device or, for a receiver, a TesselBus that is
 * itself added as a bus, and announces the arrival; onUnplug undoes this. Shared state sits under
 * mutex_, which is released before any call into a bus or device, and shutdown sets shutting_down_
 * so later plugs, announcements and retries stop.
 */
#include "devio/device_manager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "devio/combiner_bus.h"
#include "devio/config_items.h"
#include "devio/device.h"
#include "devio/error_record.h"
#include "devio/ihardware_secondary_bus.h"
#include "devio/log.h"
#include "devio/os/win32_bus.h"
#include "devio/pairing_bus.h"
#include "devio/tessel_bus.h"
#include "platform/usb_ids.h"

namespace devio {
namespace {

LogContext g_log("DeviceManager");

// The manager subscribes to its own ActiveChanged once per process, as the first
// set_active does.
std::atomic<bool> g_active_subscribed{false};

// Item 6 is shared by every manager of the process.
std::atomic<bool> g_gatt_option{false};

// Used when no BusFactory was given: a Win32Bus holding a weak reference to the manager, with init
// called before it is handed to connectToHardwareBusses.
std::shared_ptr<IHardwareBus> make_platform_bus(std::weak_ptr<IDeviceManager> manager) {
  auto bus = std::make_shared<Win32Bus>(std::move(manager));
  bus->init();
  return bus;
}

}  // namespace

// set_runloop gets the manager only after it is owned by a shared pointer, because weak_from_this
// and shared_from_this, which later bus and device creation rely on, return empty inside the
// constructor.
std::shared_ptr<DeviceManager> DeviceManager::create(BusFactory bus_factory) {
  auto manager = std::make_shared<DeviceManager>(std::move(bus_factory));
  set_runloop(manager);
  return manager;
}

DeviceManager::DeviceManager(BusFactory bus_factory) : bus_factory_(std::move(bus_factory)) {
  // The duration is cast to nanoseconds and divided by 100, giving 100 ns ticks. Dividing by 10
  // again gives microseconds, which are narrowed to int, logged and used to seed std::rand. swid()
  // later draws its default id from std::rand.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
  const int seed = static_cast<int>(ticks / 10);
  std::srand(static_cast<unsigned>(seed));
  DEVIO_LOG(g_log, kLogInfo, "using seed %d for random", seed);
  // Fills items_ from config_item_default for every index below config::kCount. The gatt_option
  // slot is filled as well, but config_get and config_set use the process-wide g_gatt_option
  // instead of that slot.
  for (unsigned i = 0; i < config::kCount; ++i) config_item_default(i, &items_[i]);
}

// If shutdown() already ran, the shutdown call below returns at once. The locked check only logs
// that shutting_down_ was already set.
DeviceManager::~DeviceManager() {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::~DeviceManager() %p begin...",
            static_cast<void*>(this));
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) {
      DEVIO_LOG(g_log, kLogInfo, "DeviceManager destructor called recursively");
    }
  }
  shutdown();
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::~DeviceManager() ... end.");
  RunLoopQueue::remove_runloop_events(nullptr, nullptr);
}

// The lists are moved out and shutting_down_ is set in one locked step. A second call, and any
// onPlug, onTimerEvent or report_unreported_error entered meanwhile, then sees the flag and
// returns. The unsubscribes and device teardown run without mutex_, since they call into busses
// and devices.
void DeviceManager::shutdown() {
  DeviceList devices;
  std::vector<std::shared_ptr<IHardwareBus>> busses;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
    devices.swap(device_list_);
    busses = subscribed_;
    subscribed_.clear();
    bus_list_.clear();
    retry_list_.clear();
    timer.swap(retry_timer_);
  }
  shut_down_runloop();
  if (timer) {
    timer->stop();
    // Unsubscribing the timer and then each bus stops further TimerEvent and PlugUnplug deliveries
    // before any device is torn down.
    Subscriber<ITimer::TimerEvent>::unsubscribe(timer);
  }
  for (auto& bus : busses) Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(bus);
  // Each device is shut down and then uninitialised. Unlike onUnplug, no removal is announced
  // here.
  for (auto& [hwdev, device] : devices) {
    device->shutdown();
    device->uninitDevice();
  }
  devices.clear();
  busses.clear();
  RunLoopQueue::remove_runloop_events(nullptr, nullptr);
}

// ---- Software id, active state, errors ----

void DeviceManager::swid(unsigned id) {
  // Only the low 4 bits are kept, so 0x1B stores 0xB. Storing 0, or any multiple of 16, makes the
  // next swid() read pick a random id.
  swid_.store(id & 0xF);
}

// An unset id (0) is replaced by a random value from 10 to 14, since rand()%5 gives 0..4 and 10 is
// added. The compare-exchange makes concurrent first readers, such as device read threads, agree
// on one value. A loser returns the winner's value, which the failed exchange wrote into current.
unsigned DeviceManager::swid() {
  unsigned current = swid_.load();
  if (current != 0) return current;
  const unsigned chosen = static_cast<unsigned>(std::rand()) % 5 + 10;
  return swid_.compare_exchange_strong(current, chosen) ? chosen : current;
}

bool DeviceManager::is_active() {
  std::lock_guard lock(mutex_);
  return active_;
}

// g_active_subscribed is process-wide, so only the first set_active of the process subscribes a
// manager to its own ActiveChanged, delivered on the run loop.
void DeviceManager::set_active(bool active) {
  if (!g_active_subscribed.exchange(true)) {
    if (!Subscriber<IDeviceManager::ActiveChanged>::subscribe(
            shared_from_this(), Delivery::RunLoop,
            "DeviceManager::ActiveChanged::onActiveChanged")) {
      report_unreported_error("DeviceManager::set_active subscribe(IDeviceManager::ActiveChanged)");
    }
  }
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = active_ != active;
    active_ = active;
  }
  // The event is produced on every change and also on every set_active(true), even when already
  // active, so each such call makes onActiveChanged re-enumerate. Repeating set_active(false)
  // produces nothing.
  if (changed || active) {
    Producer<IDeviceManager::ActiveChanged>::produce(
        [active](IDeviceManager::ActiveChanged* s) { s->onActiveChanged(active); },
        "DeviceManager::ActiveChanged::onActiveChanged");
  }
}

// Runs on the run loop. On becoming active it asks each subscribed bus to enumerate again; the
// returned lists are dropped here. busses_snapshot copies the list, so no lock is held while the
// busses are called.
void DeviceManager::onActiveChanged(bool active) {
  DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onActiveChanged(active = %d)", active ? 1 : 0);
  if (!active) return;
  for (auto& bus : busses_snapshot()) bus->devices();
}

// Does nothing once shutdown has begun. The error record is read once. where is copied into a
// std::string, with null becoming empty, because the event is delivered later; err, the str
// pointer and sys are captured by value.
void DeviceManager::report_unreported_error(const char* where) {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
  }
  const ErrorRecord rec = error_record();
  const char* str = rec.str != nullptr ? rec.str : "";
  DEVIO_LOG(g_log, kLogError, "Reporting unreported error: %s, err=%d, str=%s, sys=0x%x",
            where != nullptr ? where : "", static_cast<int>(rec.err), str, rec.sys);
  const std::string where_text = where != nullptr ? where : "";
  const ErrorCode err = rec.err;
  const unsigned long sys = rec.sys;
  Producer<IDeviceManager::UnreportedError>::produce(
      [where_text, err, str, sys](IDeviceManager::UnreportedError* s) {
        s->onUnreportedError(where_text.c_str(), err, str, sys);
      },
      "DeviceManager::UnreportedError::onUnreportedError");
}

// ---- Run-loop queue ----

void DeviceManager::enqueue_event_for_runloop(std::function<void()> call, const void* key,
                                              const void* key2, std::string name) {
  // These three forward to the RunLoopQueue base, so callers holding only an IDeviceManager can
  // reach the queue.
  RunLoopQueue::enqueue_event_for_runloop(std::move(call), key, key2, std::move(name));
}

void DeviceManager::call_event_from_runloop() {
  RunLoopQueue::call_event_from_runloop();
}

void DeviceManager::remove_runloop_events(const void* key, const void* key2) {
  RunLoopQueue::remove_runloop_events(key, key2);
}

// ---- Configuration ----

void DeviceManager::persistent_data_directory(std::string directory) {
  // Appends '/' unless the path already ends in either separator: "data" becomes "data/", while
  // "data\\" is kept. An empty string stays empty, which onPlug treats as no directory.
  if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') {
    directory += '/';
  }
  std::vector<std::shared_ptr<IHardwareBus>> busses;
  {
    std::lock_guard lock(mutex_);
    // The directory is stored before any device is visited, so a device that onPlug adds
    // afterwards reads the new value itself.
    data_directory_ = directory;
    busses = subscribed_;
  }
  DEVIO_LOG(g_log, kLogInfo, "persistent_data_directory %s", directory.c_str());
  std::vector<std::shared_ptr<IDevice>> devices;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hwdev, device] : device_list_) devices.push_back(device);
  }
  // Devices are copied under the lock and updated outside it. Only entries that really are Device
  // objects receive the directory.
  for (auto& device : devices) {
    if (auto dev = std::dynamic_pointer_cast<Device>(device)) {
      DEVIO_LOG(g_log, kLogInfo, "Device::persistent_data_directory(%s)", directory.c_str());
      dev->set_persistent_data_directory(directory);
    }
  }
  // The busses updated are those subscribed when the directory was stored.
  for (auto& bus : busses) bus->persistent_data_directory(directory);
}

std::string DeviceManager::persistent_data_directory_value() const {
  std::lock_guard lock(mutex_);
  return data_directory_;
}

// An out-of-range item sets InvalidConfigItem and returns false. Otherwise the value comes from
// config_item_default, and items_ is left untouched.
bool DeviceManager::config_default(unsigned item, bool* value) {
  if (item >= config::kCount) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::config_default exit, invalid config item %d",
              static_cast<int>(item));
    set_error(InvalidConfigItem);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_default %d", static_cast<int>(item));
  return config_item_default(item, value);
}

bool DeviceManager::config_get(unsigned item, bool* value) {
  if (item >= config::kCount) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::config_get exit, invalid config item %d",
              static_cast<int>(item));
    set_error(InvalidConfigItem);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_get %d", static_cast<int>(item));
  // A null value still validates the item and reports success.
  if (value == nullptr) return true;
  if (item == config::gatt_option) {
    *value = g_gatt_option.load();
  } else {
    std::lock_guard lock(mutex_);
    *value = items_[item];
  }
  return true;
}

// config_set validates the item exactly as config_get does.
bool DeviceManager::config_set(unsigned item, bool value) {
  if (item >= config::kCount) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::config_set exit, invalid config item %d = %d",
              static_cast<int>(item), value ? 1 : 0);
    set_error(InvalidConfigItem);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_set %d = %d", static_cast<int>(item),
            value ? 1 : 0);
  bool changed;
  bool rebuild;
  {
    std::lock_guard lock(mutex_);
    if (item == config::gatt_option) {
      // For gatt_option, exchange returns the old shared value, so changed is true only if this
      // call flipped it.
      changed = g_gatt_option.exchange(value) != value;
    } else {
      changed = items_[item] != value;
      items_[item] = value;
    }
    // The stack is rebuilt only when the value really changed, lazyInit has finished and no
    // shutdown is under way. Before initialisation, the new value simply applies to the first
    // connect. A rebuild drops every bus and device, announcing the removals, and enumerates
    // again, so accept() judges every device by the new items.
    rebuild = changed && initialised_ && !shutting_down_;
  }
  if (rebuild) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_set removing busses");
    drop_bus_stack();
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_set creating busses");
    connectToHardwareBusses();
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::config_set exit, %d = %d", static_cast<int>(item),
            value ? 1 : 0);
  return true;
}

// ---- Bus stack ----

bool DeviceManager::initialised() const {
  std::lock_guard lock(mutex_);
  return initialised_;
}

bool DeviceManager::lazyInit() {
  // Not under mutex_: making devices talks to them, and their read threads ask the manager
  // for the software id meanwhile.
  std::lock_guard init_lock(init_mutex_);
  bool need_timer;
  {
    std::lock_guard lock(mutex_);
    if (initialised_) return true;
    if (shutting_down_) {
      set_error(ShutDown);
      return false;
    }
    // A timer left from an earlier failed lazyInit is reused, so only the first attempt creates
    // and subscribes one.
    need_timer = !retry_timer_;
  }
  if (need_timer) {
    // The timer is subscribed before it is stored. A failed subscribe leaves retry_timer_ empty,
    // so the next lazyInit tries again.
    auto timer = std::make_shared<Timer>(kAddBusRetryTimer);
    if (!Subscriber<ITimer::TimerEvent>::subscribe(timer, Delivery::RunLoop,
                                                   "DeviceManager::TimerEvent::onTimerEvent")) {
      DEVIO_LOG(g_log, kLogDebug, "DeviceManager::lazyInit failed at subscribe");
      return false;
    }
    std::lock_guard lock(mutex_);
    retry_timer_ = timer;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::lazyInit connecting to hardware busses");
  if (!connectToHardwareBusses()) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::lazyInit failed at connect");
    // Drop what was built so that the next call starts again from a clean stack.
    ErrorRecordGuard keep;  // the caller reads why it failed
    drop_bus_stack();
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::lazyInit complete");
  // initialised_ is set only after a full connect, so after a failure devices() retries the whole
  // build on its next call.
  std::lock_guard lock(mutex_);
  initialised_ = true;
  return true;
}

// Builds the stack bottom-up. The base bus is wrapped in a CombinerBus when it asks for one. The
// result is then wrapped in a PairingBus when it reports Bluetooth busses, and that question goes
// to the combiner when there is one. Only the top layer is added with addBus. A failure partway
// leaves the busses already added in bus_list_, and lazyInit's drop_bus_stack removes them.
bool DeviceManager::connectToHardwareBusses() {
  DEVIO_LOG(g_log, kLogInfo, "connectToHardwareBusses enter");
  std::shared_ptr<IHardwareBus> bus =
      bus_factory_ ? bus_factory_(weak_from_this()) : make_platform_bus(weak_from_this());
  if (!bus) {
    DEVIO_LOG(g_log, kLogError, "connectToHardwareBusses exit, false");
    return false;
  }
  if (bus->needs_combiner()) {
    DEVIO_LOG(g_log, kLogInfo, "inserting combiner filter");
    bus = std::make_shared<CombinerBus>(weak_from_this(), bus);
  }
  if (!bus->bluetooth_busses().empty()) {
    DEVIO_LOG(g_log, kLogInfo, "inserting pairing filter");
    bus = std::make_shared<PairingBus>(weak_from_this(), bus);
  }
  if (!addBus(bus)) {
    DEVIO_LOG(g_log, kLogError, "connectToHardwareBusses exit, false");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    bus_list_.push_back(bus);
  }
  // Secondary busses that are not an IHardwareBus are skipped. Any one that fails addBus ends the
  // whole connect with false.
  for (auto& secondary : bus->secondary_busses()) {
    auto as_bus = std::dynamic_pointer_cast<IHardwareBus>(secondary);
    if (!as_bus) continue;
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager adding a secondary bus");
    if (!addBus(as_bus)) {
      DEVIO_LOG(g_log, kLogError, "connectToHardwareBusses exit, false");
      return false;
    }
    std::lock_guard lock(mutex_);
    bus_list_.push_back(as_bus);
  }
  DEVIO_LOG(g_log, kLogInfo, "connectToHardwareBusses exit, true");
  return true;
}

bool DeviceManager::addBus(std::shared_ptr<IHardwareBus> bus) {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::addBus enter");
  // The bus is subscribed before it is enumerated. A device seen both as a plug event and in the
  // list is added only once, because onPlug checks find_entry.
  if (!Subscriber<IHardwareBus::PlugUnplug>::subscribe(bus, Delivery::RunLoop,
                                                       "DeviceManager::PlugUnplug::onPlug")) {
    DEVIO_LOG(g_log, kLogError,
              "DeviceManager::addBus exit (false, failed to subscribe to PlugUnplug, err=%d)",
              static_cast<int>(error_record().err));
    return false;
  }
  // Clearing first lets an empty list be told apart. Empty with an error set means enumeration
  // failed and the bus is unsubscribed. Empty with no error is a bus with no devices, and it is
  // kept.
  clear_error();
  auto hwdevs = bus->devices();
  if (hwdevs.empty() && error_record().err != NoError) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::addBus failed to enumerate devices!");
    DEVIO_LOG(g_log, kLogError, "addBus exit (false, error enumerating devices)");
    ErrorRecordGuard keep;  // the caller reads why enumeration failed
    Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(bus);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::addBus saving bus");
  std::string directory;
  {
    std::lock_guard lock(mutex_);
    // The bus goes into subscribed_ before its devices are plugged, so removeBus and shutdown can
    // find it. That includes the case where one of its devices turns out to be a receiver that
    // adds its own bus.
    subscribed_.push_back(bus);
    directory = data_directory_;
  }
  for (auto& hwdev : hwdevs) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::addBus calling onPlug(hwdev)");
    onPlug(hwdev);
  }
  // The directory captured under the lock is passed on only after all the reported devices have
  // been plugged.
  bus->persistent_data_directory(directory);
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::addBus exit (true, success)");
  return true;
}

// Unsubscribes first so that no plug from this bus arrives during teardown. It then unplugs each
// device whose hardware names this bus. The children are collected under the lock and unplugged
// outside it, since onUnplug locks and calls into devices. A receiver among them recurses into
// removeBus for its own bus.
void DeviceManager::removeBus(std::shared_ptr<IHardwareBus> bus) {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::removeBus enter");
  Subscriber<IHardwareBus::PlugUnplug>::unsubscribe(bus);
  std::vector<std::shared_ptr<IHardwareDevice>> children;
  {
    std::lock_guard lock(mutex_);
    std::erase(subscribed_, bus);
    for (auto& [hwdev, device] : device_list_) {
      if (hwdev->bus().lock() == bus) children.push_back(hwdev);
    }
  }
  for (auto& hwdev : children) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::removeBus unplugging a child");
    onUnplug(hwdev);
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::removeBus exit");
}

void DeviceManager::drop_bus_stack() {
  std::vector<std::shared_ptr<IHardwareBus>> busses;
  {
    std::lock_guard lock(mutex_);
    // The swap empties bus_list_, so a connect that runs afterwards starts a fresh list.
    busses.swap(bus_list_);
  }
  for (auto& bus : busses) removeBus(bus);
  // Removing a bus removes the devices it reported itself. A filter passes some devices of
  // the bus below it through unchanged (a single-collection device behind the combiner),
  // and those name that lower bus as theirs: they belong to the dropped stack as well, and
  // would otherwise stay with a transport whose bus is gone. Every device still here came
  // from the stack just dropped.
  std::vector<std::shared_ptr<IHardwareDevice>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hwdev, device] : device_list_) left.push_back(hwdev);
  }
  for (auto& hwdev : left) onUnplug(hwdev);
}

// ---- Devices ----

bool DeviceManager::gatt_option() {
  return g_gatt_option.load();
}

bool DeviceManager::is_receiver_pid(uint16_t pid) {
  return platform::usb_ids::isReceiverPid(pid);
}

// Picks the item that gates a device by its bus type. A direct HID device is gated by
// receivers_active if its pid is a receiver's, otherwise by direct_devices_active. A device behind
// a receiver uses receivers_active, and Bluetooth classic and LE use their own items. Any other
// bus type always passes.
bool DeviceManager::accept(const std::shared_ptr<IHardwareDevice>& hwdev) {
  std::lock_guard lock(mutex_);
  switch (hwdev->bus_type()) {
    case IHardwareDevice::kDirectHid:
      return is_receiver_pid(hwdev->pid()) ? items_[config::receivers_active]
                                           : items_[config::direct_devices_active];
    case IHardwareDevice::kBehindReceiver:
      return items_[config::receivers_active];
    case IHardwareDevice::kBluetoothClassic:
      return items_[config::bluetooth_active];
    case IHardwareDevice::kBluetoothLe:
      return items_[config::ble_active];
    default:
      return true;
  }
}

// Tries a lookup by pointer first, which costs O(log n). If that misses, a linear scan compares
// paths, O(n). Every caller here holds mutex_.
DeviceManager::DeviceList::iterator DeviceManager::find_entry(
    const std::shared_ptr<IHardwareDevice>& hwdev) {
  auto it = device_list_.find(hwdev);
  if (it != device_list_.end()) return it;
  const std::string path = hwdev->path();
  for (it = device_list_.begin(); it != device_list_.end(); ++it) {
    if (it->first->path() == path) return it;
  }
  return device_list_.end();
}

// Walks device_list_ without taking the lock itself. Every call in this file is made with the
// recursive mutex_ already held.
void DeviceManager::dumpDevices() {
  DEVIO_LOG(g_log, kLogDebug, "---- DeviceManager::dumpDevices() begin... ----");
  for (auto& [hwdev, device] : device_list_) {
    DEVIO_LOG(g_log, kLogDebug, "  -- device with pid: 0x%x", static_cast<unsigned>(hwdev->pid()));
  }
  DEVIO_LOG(g_log, kLogDebug, "---- DeviceManager::dumpDevices() ...end ----");
}

// The order is open, filter, duplicate check, then make and initialise the device without the
// lock. The duplicate check is repeated under the lock before insertion, because another plug of
// the same interface may have won meanwhile; the losing device is uninitialised and never
// announced. A device that fails to open is dropped without a retry.
void DeviceManager::onPlug(std::shared_ptr<IHardwareDevice> hwdev) {
  if (!hwdev) return;
  const unsigned pid = hwdev->pid();
  DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) begin...", pid);
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
  }
  if (!hwdev->open()) {
    DEVIO_LOG(g_log, kLogWarning, "DeviceManager::onPlug ignoring device it could not open");
    DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) end...", pid);
    return;
  }
  if (!accept(hwdev)) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onPlug ignoring suppressed device");
    DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
    return;
  }
  auto already_known = [&] {
    std::lock_guard lock(mutex_);
    if (find_entry(hwdev) == device_list_.end()) return false;
    DEVIO_LOG(g_log, kLogInfo, "  -- there is already a device (existing count = %d) for hwdev: %p",
              static_cast<int>(device_list_.size()), static_cast<void*>(hwdev.get()));
    dumpDevices();
    DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
    return true;
  };
  if (already_known()) return;
  // Outside the lock: initialising a device talks to it.
  std::shared_ptr<IDevice> device = makeDevice(hwdev);
  if (!device) {
    DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
    return;
  }
  // A device that arrives after the data directory was set loads its feature cache too.
  if (auto dev = std::dynamic_pointer_cast<Device>(device)) {
    const std::string directory = persistent_data_directory_value();
    if (!directory.empty()) dev->set_persistent_data_directory(directory);
  }
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_ || find_entry(hwdev) != device_list_.end()) {
      device->uninitDevice();
      return;
    }
    DEVIO_LOG(g_log, kLogInfo, "   -- adding device pid=0x%x to deviceList", pid);
    device_list_[hwdev] = device;
    DEVIO_LOG(g_log, kLogDebug, "   -- deviceList[%p] = %p", static_cast<void*>(hwdev.get()),
              static_cast<void*>(device.get()));
    dumpDevices();
  }
  // The receiver is announced before its bus is added, so listeners see it before any of the
  // devices addBus plugs beneath it.
  Producer<IDeviceManager::ArrivalRemoval>::produce(
      [device](IDeviceManager::ArrivalRemoval* s) { s->onDeviceArrival(device); },
      "DeviceManager::ArrivalRemoval::onDeviceArrival");

  // A receiver is both a device and a bus. If its addBus fails, it joins retry_list_. Only the
  // first failure starts the timer, at kFirstRetryDelayMs (2000 ms). A failure while retries are
  // already pending resets retry_count_ to 1 without restarting the timer.
  if (auto as_bus = std::dynamic_pointer_cast<IHardwareBus>(device)) {
    DEVIO_LOG(g_log, kLogInfo,
              "DeviceManager::onPlug devices is a receiver, so adding receiver bus");
    if (!addBus(as_bus)) {
      DEVIO_LOG(g_log, kLogWarning, "DeviceManager::onPlug addBus of receiver failed, will retry");
      std::lock_guard lock(mutex_);
      retry_list_.push_back(as_bus);
      if (retry_count_ == 0 && retry_timer_) retry_timer_->start(kFirstRetryDelayMs);
      retry_count_ = 1;
    }
  }
  DEVIO_LOG(g_log, kLogDebug, "DeviceManager::onPlug(pid=0x%x) ...end", pid);
}

// Looks the device up by path. Removals are announced only when no shutdown is under way. A
// receiver's bus is removed first, so its paired devices are unplugged and announced before the
// receiver itself, and it also leaves retry_list_.
void DeviceManager::onUnplug(std::shared_ptr<IHardwareDevice> hwdev) {
  if (!hwdev) return;
  const unsigned pid = hwdev->pid();
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onUnplug(pid=0x%x) begin...", pid);
  std::shared_ptr<IDevice> device;
  bool announce;
  {
    std::lock_guard lock(mutex_);
    auto it = find_entry(hwdev);
    if (it == device_list_.end()) {
      DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onUnplug(pid=0x%x) ...end", pid);
      return;
    }
    device = it->second;
    announce = !shutting_down_;
  }
  if (auto as_bus = std::dynamic_pointer_cast<IHardwareBus>(device)) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onUnplug receiver removing bus");
    removeBus(as_bus);
    std::lock_guard lock(mutex_);
    std::erase(retry_list_, as_bus);
  }
  device->uninitDevice();
  if (announce) {
    Producer<IDeviceManager::ArrivalRemoval>::produce(
        [device](IDeviceManager::ArrivalRemoval* s) { s->onDeviceRemoval(device); },
        "DeviceManager::ArrivalRemoval::onDeviceRemoval");
  }
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "   -- removing device pid=0x%x from deviceList", pid);
    auto it = find_entry(hwdev);
    // The entry is erased only if it still maps to the same device, so a device that replaced it
    // under the same path meanwhile stays listed.
    if (it != device_list_.end() && it->second == device) device_list_.erase(it);
    dumpDevices();
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onUnplug(pid=0x%x) ...end", pid);
}

// Only a direct HID device whose pid TesselBus::kind_of recognises becomes a receiver bus, and
// only while receivers_active is set; the kind supplies the slot count and protocol type.
// Returning nullptr lets makeDevice fall through to a plain Device.
std::shared_ptr<IDevice> DeviceManager::make_receiver_bus(std::shared_ptr<IHardwareDevice> hwdev) {
  if (!hwdev || hwdev->bus_type() != IHardwareDevice::kDirectHid) return nullptr;
  const auto kind = TesselBus::kind_of(hwdev->pid());
  if (!kind) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!items_[config::receivers_active]) return nullptr;
  }
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice making a tessel bus");
  auto bus =
      std::make_shared<TesselBus>(kind->slot_count, kind->protocol_type, weak_from_this(), hwdev);
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice initializing tessel bus");
  bus->initDevice(shared_from_this());
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice exit, made bus");
  return bus;
}

// make_shared either returns an object or throws, so both paths here return non-null.
std::shared_ptr<IDevice> DeviceManager::makeDevice(std::shared_ptr<IHardwareDevice> hwdev) {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice enter");
  if (auto bus = make_receiver_bus(hwdev)) return bus;
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice making a device");
  auto device = std::make_shared<Device>(weak_from_this(), hwdev);
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice initializing a device");
  device->initDevice(shared_from_this());
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::makeDevice exit, made device");
  return device;
}

// Acts only on resume. Every receiver re-enumerates its bus before any device, receivers included,
// confirms its configuration. Devices plugged after the snapshot is taken are not visited.
void DeviceManager::onPowerChange(bool stand_by) {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onPowerChange(standBy=%d)", stand_by ? 1 : 0);
  if (stand_by) return;
  std::vector<std::shared_ptr<IDevice>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [hwdev, device] : device_list_) all.push_back(device);
  }
  for (auto& device : all) {
    if (auto as_bus = std::dynamic_pointer_cast<IHardwareBus>(device)) as_bus->devices();
  }
  for (auto& device : all) device->confirm_configuration();
}

// Each pending bus gets one addBus per tick. After a failure at count n, the count becomes n+1 and
// the timer restarts at 2000 << (n+1) ms. The delays are therefore 2000 ms from onPlug, then 8000,
// 16000, and so on up to 2000 << 9 = 1,024,000 ms. A failure at count 9 gives up, clears the list
// and reports.
void DeviceManager::onTimerEvent(int timer_id) {
  if (timer_id != kAddBusRetryTimer) return;
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onTimerEvent(addbusRetryTimerId)");
  std::vector<std::shared_ptr<IHardwareBus>> pending;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    pending = retry_list_;
  }
  std::vector<std::shared_ptr<IHardwareBus>> remaining;
  for (auto& bus : pending) {
    DEVIO_LOG(g_log, kLogInfo, "DeviceManager::onTimerEvent(addbusRetryTimerId) attempting addbus");
    if (addBus(bus)) {
      DEVIO_LOG(g_log, kLogInfo,
                "DeviceManager::onTimerEvent(addbusRetryTimerId) addbus successful");
    } else {
      DEVIO_LOG(g_log, kLogWarning,
                "DeviceManager::onTimerEvent(addbusRetryTimerId) addBus returned error %d",
                static_cast<int>(error_record().err));
      remaining.push_back(bus);
    }
  }
  bool give_up = false;
  {
    std::lock_guard lock(mutex_);
    retry_list_ = remaining;
    // Once every pending bus succeeds, the count returns to 0, so the next failed receiver starts
    // the timer again.
    if (remaining.empty()) {
      retry_count_ = 0;
      return;
    }
    DEVIO_LOG(g_log, kLogWarning, "DeviceManager::onTimerEvent(addbusRetryTimerId) retry %d failed",
              retry_count_);
    ++retry_count_;
    if (retry_count_ <= kMaxRetries) {
      DEVIO_LOG(g_log, kLogInfo,
                "DeviceManager::onTimerEvent(addbusRetryTimerId) starting retry timer");
      if (retry_timer_) retry_timer_->start(kFirstRetryDelayMs << retry_count_);
    } else {
      give_up = true;
      retry_count_ = 0;
      retry_list_.clear();
    }
  }
  if (give_up) {
    // Both reports read the same error record set here, once for each of two names.
    set_error(ReceiverEnumerationFailed,
              "Tessel device enumeration failed after max retry attempts");
    report_unreported_error("TesselBus");
    report_unreported_error("DeviceManager::addBus retry failed all attempts");
  }
}

// Calls lazyInit every time; after a success it returns at once. If initialisation fails, the
// result is an empty list.
std::vector<std::shared_ptr<IDevice>> DeviceManager::devices() {
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::devices() enter");
  if (!lazyInit()) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::devices() exit (false, lazyInit failed)");
    return {};
  }
  std::vector<std::shared_ptr<IDevice>> out;
  std::lock_guard lock(mutex_);
  for (auto& [hwdev, device] : device_list_) out.push_back(device);
  DEVIO_LOG(g_log, kLogInfo, "DeviceManager::devices() exit, returned %d devices",
            static_cast<int>(out.size()));
  return out;
}

// Matches on the bus that each hardware device names, so devices a filter passes through unchanged
// are listed under the lower bus, not the filter. This call does not run lazyInit.
std::vector<std::shared_ptr<IDevice>> DeviceManager::devices_on_bus(
    std::shared_ptr<IHardwareBus> bus) {
  std::vector<std::shared_ptr<IDevice>> out;
  std::lock_guard lock(mutex_);
  for (auto& [hwdev, device] : device_list_) {
    if (hwdev->bus().lock() == bus) out.push_back(device);
  }
  return out;
}

std::vector<std::shared_ptr<IHardwareBus>> DeviceManager::busses_snapshot() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

size_t DeviceManager::retry_list_size() const {
  std::lock_guard lock(mutex_);
  return retry_list_.size();
}

int DeviceManager::retry_count() const {
  std::lock_guard lock(mutex_);
  return retry_count_;
}

}  // namespace devio
