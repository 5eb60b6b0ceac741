/*
 * Wraps an inner hardware bus, together with its secondary and Bluetooth busses, and presents each
 * transport as a PairingDevice kept in tracked_ under its path. devices(), onPlug and onUnplug ask
 * the Bluetooth busses whether a paired device sits at the same path. BLE monitor transports are
 * attached to the tracked device with the same address, or kept in monitors_ until such a device
 * appears. Paired Bluetooth devices persist in the cache file named by persistent_data_directory,
 * which also restores them. start_bluetooth runs before mutex_ is taken; write_cache, untrack and
 * log_tracked are only called with it held.
 */
#include "devio/pairing_bus.h"

#include <cstdio>
#include <cstdlib>

#include "devio/config_items.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/ihardware_secondary_bus.h"
#include "devio/log.h"
#include "devio/paired_cache.h"
#include "devio/pairing_device.h"

namespace devio {
namespace {

LogContext g_log("PairingBus");

// Without a manager, the item's built-in default is used.
bool config_value(const std::shared_ptr<IDeviceManager>& manager, unsigned item) {
  bool value = false;
  if (manager) {
    manager->config_get(item, &value);
  } else {
    config_item_default(item, &value);
  }
  return value;
}

// Classic devices are "bluetooth"; every other device is "blepp" or "bleqorp" according to its
// blepp() flag.
const char* interface_of(const std::shared_ptr<PairingDevice>& device) {
  if (device->bus_type() == IHardwareDevice::kBluetoothClassic) return "bluetooth";
  return device->blepp() ? "blepp" : "bleqorp";
}

}  // namespace

// The four flags are read once here, from the manager if it still exists, and otherwise from the
// defaults.
PairingBus::PairingBus(std::weak_ptr<IDeviceManager> manager, std::shared_ptr<IHardwareBus> inner)
    : manager_(std::move(manager)), inner_(std::move(inner)) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus constructor");
  auto m = manager_.lock();
  bluetooth_active_ = config_value(m, config::bluetooth_active);
  ble_active_ = config_value(m, config::ble_active);
  ble_monitor_ = config_value(m, config::ble_monitor);
  use_blepp_ = config_value(m, config::use_blepp);
  DEVIO_LOG(g_log, kLogInfo, "PairingBus bluetooth_active = %d", bluetooth_active_ ? 1 : 0);
  DEVIO_LOG(g_log, kLogInfo, "PairingBus ble_active = %d", ble_active_ ? 1 : 0);
  DEVIO_LOG(g_log, kLogInfo, "PairingBus ble_monitor = %d", ble_monitor_ ? 1 : 0);
  DEVIO_LOG(g_log, kLogInfo, "PairingBus use_blepp = %d", use_blepp_ ? 1 : 0);
}

PairingBus::~PairingBus() {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::~PairingBus");
}

std::string PairingBus::cache_path() {
  std::lock_guard lock(mutex_);
  return cache_path_;
}

std::shared_ptr<PairingDevice> PairingBus::tracked(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = tracked_.find(path);
  return it == tracked_.end() ? nullptr : it->second;
}

// ---- Sources ----

bool PairingBus::subscribe_to_sources() {
  // Stops at the first subscription that fails; subscriptions made before it are not undone.
  // devices() calls this on every listing.
  if (!Subscriber<IHardwareBus::PlugUnplug>::subscribe(inner_, Delivery::RunLoop,
                                                       "PairingBus::PlugUnplug")) {
    return false;
  }
  for (auto& secondary : inner_->secondary_busses()) {
    if (!Subscriber<IHardwareBus::PlugUnplug>::subscribe(
            std::static_pointer_cast<IHardwareBus>(secondary), Delivery::RunLoop,
            "PairingBus::PlugUnplug")) {
      return false;
    }
  }
  return true;
}

// The Bluetooth subscriptions use Immediate delivery, while the plug sources use RunLoop. Their
// results are ignored and do not affect ret.
bool PairingBus::on_subscribe(IHardwareBus::PlugUnplug*) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::on_subscribe enter");
  bool ret = subscribe_to_sources();
  if (ret) {
    for (auto& bluetooth : inner_->bluetooth_busses()) {
      Subscriber<IBluetoothBus::RadioArrivalRemovalExternal>::subscribe(
          bluetooth, Delivery::Immediate, "PairingBus::RadioArrivalRemovalExternal");
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::on_subscribe exit, ret=%d", ret ? 1 : 0);
  return ret;
}

// The inner bus's devices come first, then those of each secondary bus in order.
std::vector<std::shared_ptr<IHardwareDevice>> PairingBus::transports() {
  auto list = inner_->devices();
  ErrorRecordGuard keep;  // the inner bus's outcome is what the caller reads
  for (auto& secondary : inner_->secondary_busses()) {
    for (auto& d : secondary->devices()) list.push_back(d);
  }
  return list;
}

void PairingBus::start_bluetooth() {
  // Before our lock: a bus's first start announces its radios to our handlers, which take it.
  for (auto& bluetooth : inner_->bluetooth_busses()) bluetooth->start();
}

// The first Bluetooth bus that reports the path as paired wins.
std::shared_ptr<IBluetoothDevice> PairingBus::find_bluetooth_device(const std::string& path) {
  for (auto& bluetooth : inner_->bluetooth_busses()) {
    if (auto device = bluetooth->device_paired_on_path(path)) return device;
  }
  return nullptr;
}

// Takes a snapshot of the transport's path, pid, name and bus type at creation time.
std::shared_ptr<PairingDevice> PairingBus::make_device(
    const std::shared_ptr<IHardwareDevice>& transport,
    const std::shared_ptr<IBluetoothDevice>& btdev) {
  return std::make_shared<PairingDevice>(weak_from_this(), transport, transport->path(),
                                         transport->pid(), transport->name(), btdev,
                                         transport->bus_type());
}

void PairingBus::log_tracked(bool plug) {
  for (const auto& [path, device] : tracked_) {
    if (plug) {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug device list %s", path.c_str());
    } else {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug device list %s", path.c_str());
    }
  }
}

// Upcast so that handlers receive an IHardwareDevice.
void PairingBus::produce_plug(const std::shared_ptr<PairingDevice>& device) {
  std::shared_ptr<IHardwareDevice> plugged = device;
  produce([plugged](IHardwareBus::PlugUnplug* s) { s->onPlug(plugged); },
          "PairingBus::PlugUnplug::onPlug");
}

void PairingBus::produce_unplug(const std::shared_ptr<PairingDevice>& device) {
  std::shared_ptr<IHardwareDevice> unplugged = device;
  produce([unplugged](IHardwareBus::PlugUnplug* s) { s->onUnplug(unplugged); },
          "PairingBus::PlugUnplug::onUnplug");
}

// The entry is erased before take_monitor runs. The local copy keeps the device alive for that
// call.
void PairingBus::untrack(const std::string& path) {
  auto it = tracked_.find(path);
  if (it == tracked_.end()) return;
  std::shared_ptr<PairingDevice> device = it->second;
  tracked_.erase(it);
  device->take_monitor();
}

// ---- Listing ----

std::vector<std::shared_ptr<IHardwareDevice>> PairingBus::devices() {
  // Must run before the lock; see start_bluetooth.
  start_bluetooth();
  std::lock_guard lock(mutex_);
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::devices enter");
  if (!subscribe_to_sources()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::devices exit (false, subscribe failed)");
    return {};
  }
  const auto list = transports();
  // Taken straight after the listing, before the per-device calls in the loop.
  const ErrorRecord inner_error = error_record();
  for (const auto& transport : list) {
    const std::string path = transport->path();
    if (path.empty()) {
      // Without an identity it would be taken for whichever device came before it.
      DEVIO_LOG(g_log, kLogWarning, "PairingBus::devices ignoring a device without a path");
      continue;
    }
    // A path is tracked only once. A later listing never replaces the device, or the transport,
    // recorded for it.
    if (tracked_.count(path) != 0) continue;
    auto btdev = find_bluetooth_device(path);
    // Monitor transports are never tracked, so they never appear in the list.
    if (btdev && detect_and_attach_monitor(btdev, transport)) continue;
    auto device = make_device(transport, btdev);
    tracked_[path] = device;
    attach_loose_monitor(device);
  }
  std::vector<std::shared_ptr<IHardwareDevice>> result;
  // Returns every tracked device, including those restored from the cache without a transport.
  for (const auto& [path, device] : tracked_) result.push_back(device);
  write_cache();
  // An inner enumeration that failed is the caller's to know; an empty list is no error.
  error_record() = result.empty() ? inner_error : ErrorRecord{};
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::devices exit (success, returning %d devices)",
            static_cast<int>(result.size()));
  return result;
}

// ---- Events of the inner busses ----

void PairingBus::onPlug(std::shared_ptr<IHardwareDevice> transport) {
  // open() runs before the path check, and a transport that fails to open is dropped without any
  // event.
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug enter (pid = 0x%x)", transport->pid());
  if (!transport->open()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug exit, ignoring device it could not open");
    return;
  }
  const std::string path = transport->path();
  if (path.empty()) {
    DEVIO_LOG(g_log, kLogWarning, "PairingBus::onPlug ignoring a device without a path");
    return;
  }
  start_bluetooth();
  std::lock_guard lock(mutex_);
  auto it = tracked_.find(path);
  if (it == tracked_.end()) {
    auto btdev = find_bluetooth_device(path);
    // A monitor is attached or remembered without a plug event. The cache is still written, since
    // attaching changes nothing tracked but the write is cheap when the text is unchanged.
    if (btdev && detect_and_attach_monitor(btdev, transport)) {
      write_cache();
      return;
    }
    auto device = make_device(transport, btdev);
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug tracking %s", path.c_str());
    tracked_[path] = device;
    attach_loose_monitor(device);
    log_tracked(true);
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug producing onPlug event");
    // Only a newly tracked device announces a plug. A known non-Bluetooth path seen again changes
    // nothing.
    produce_plug(device);
  } else if (it->second->btdev()) {
    // A paired device known from before: its transport is back.
    it->second->data_connect(transport);
  }
  write_cache();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPlug exit");
}

void PairingBus::onUnplug(std::shared_ptr<IHardwareDevice> transport) {
  const std::string path = transport->path();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug enter, pid = 0x%x, path=%s", transport->pid(),
            path.c_str());
  start_bluetooth();
  std::lock_guard lock(mutex_);
  // Three outcomes are possible. A non-Bluetooth device is unplugged and dropped. A paired device
  // that is still visible only loses its data link and stays listed. An invisible device is
  // unplugged: it stays tracked if it still names a radio, and is untracked if it names none.
  auto it = tracked_.find(path);
  if (it == tracked_.end()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug device not found: %s", path.c_str());
    log_tracked(false);
  } else if (!it->second->btdev()) {
    auto device = it->second;
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug producing unPlug event");
    produce_unplug(device);
    tracked_.erase(it);
  } else {
    auto device = it->second;
    if (device->visible()) {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug still paired, so disconnecting instead");
      device->data_disconnect();
    } else {
      if (!device->radio().empty()) {
        DEVIO_LOG(g_log, kLogInfo, "device is hidden");
        device->data_disconnect();
      } else {
        DEVIO_LOG(g_log, kLogInfo, "device is unpaired");
        untrack(path);
      }
      produce_unplug(device);
    }
  }
  // Runs in every case, including unknown paths. Monitors are not in tracked_, and this is how
  // their unplug is handled.
  destroy_monitor(transport);
  write_cache();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onUnplug exit (pid = 0x%x)", transport->pid());
}

void PairingBus::onPowerChange(bool stand_by) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onPowerChange(standBy=%d)", stand_by ? 1 : 0);
  produce([stand_by](IHardwareBus::PlugUnplug* s) { s->onPowerChange(stand_by); },
          "PairingBus::PlugUnplug::onPowerChange");
}

// ---- Pairing changes ----

void PairingBus::process_unpair(std::shared_ptr<PairingDevice> device) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair enter");
  // Non-Bluetooth devices return before the lock is taken.
  if (!device->btdev()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair exit, device is not a bt device");
    return;
  }
  std::lock_guard lock(mutex_);
  // A device that is still visible only gets its cache entry refreshed.
  if (!device->visible()) {
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair no longer visiable");
    produce_unplug(device);
    if (!device->radio().empty()) {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair is being hidden");
    } else {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair lost all pairings");
      auto it = tracked_.find(device->path());
      // Untracks only if the entry at that path is this very object, so a newer device at the same
      // path is kept.
      if (it != tracked_.end() && it->second == device) untrack(device->path());
    }
  }
  write_cache();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::process_unpair exit");
}

void PairingBus::refresh() {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::refresh enter");
  start_bluetooth();
  std::lock_guard lock(mutex_);
  std::vector<std::string> gone;
  for (const auto& [path, device] : tracked_) {
    // Drops Bluetooth devices whose path no Bluetooth bus reports as paired any more.
    // Non-Bluetooth devices are always kept.
    if (!device->btdev() || find_bluetooth_device(path)) continue;
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::refresh - device was unpaired: %s", path.c_str());
    produce_unplug(device);
    gone.push_back(path);
  }
  // Erasing is deferred until after the loop, because untrack changes tracked_ while it is being
  // iterated.
  for (const auto& path : gone) untrack(path);
  if (!gone.empty()) write_cache();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::refresh exit");
}

void PairingBus::onRadioArrival(std::string radio) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onRadioArrival radio %s", radio.c_str());
  std::lock_guard lock(mutex_);
  std::vector<std::string> lost;
  std::vector<std::shared_ptr<PairingDevice>> devices;
  for (const auto& [path, device] : tracked_) devices.push_back(device);
  for (const auto& device : devices) {
    auto btdev = device->btdev();
    if (!btdev) {
      DEVIO_LOG(g_log, kLogInfo, "onRadioArrival device has no btdev: %s", device->name().c_str());
      continue;
    }
    // pairing is read after verify_pairing returns. Empty means the device lost its pairing; equal
    // to the arriving radio means the device is plugged again.
    std::string pairing = device->radio();
    if (!btdev->verify_pairing(pairing)) {
      // A failed check is reported to the manager, and the device is left exactly as it was.
      if (auto m = manager()) m->report_unreported_error("onRadioArrival verify_pairing failed");
      continue;
    }
    if (pairing.empty()) {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::onRadioArrival device lost pairing, so removing it");
      lost.push_back(device->path());
      // The manager may still hold it from before its radio left.
      produce_unplug(device);
    } else if (pairing == radio) {
      produce_plug(device);
    }
  }
  for (const auto& path : lost) untrack(path);
  write_cache();
}

void PairingBus::onRadioRemoval(std::string radio) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::onRadioRemoval radio %s", radio.c_str());
  std::lock_guard lock(mutex_);
  // Only produces unplug events: nothing is untracked and the cache is not rewritten, so the
  // devices can return when the radio does.
  for (const auto& [path, device] : tracked_) {
    if (!device->btdev()) {
      DEVIO_LOG(g_log, kLogInfo, "onRadioRemoval device has no btdev: %s", device->name().c_str());
      continue;
    }
    DEVIO_LOG(g_log, kLogInfo, "onRadioRemoval removing pairings from device: %s",
              device->name().c_str());
    if (device->radio() == radio && !device->visible()) produce_unplug(device);
  }
}

// ---- Monitors ----

bool PairingBus::detect_and_attach_monitor(const std::shared_ptr<IBluetoothDevice>& btdev,
                                           const std::shared_ptr<IHardwareDevice>& transport) {
  const unsigned pid = transport->pid();
  DEVIO_LOG(g_log, kLogInfo, "detect_and_attach_monitor enter, pid=%04x", pid);
  const bool is_le = btdev->bus_type() == IHardwareDevice::kBluetoothLe;
  const bool is_gatt = transport->bus_type() == IHardwareDevice::kBluetoothLeGatt;
  // A transport counts as a monitor when the device is LE and the transport is not of the kind
  // use_blepp_ selects. For example, use_blepp_ true with a non-GATT transport makes it a monitor,
  // and use_blepp_ false with a GATT transport does too.
  if (!is_le || use_blepp_ == is_gatt) {
    DEVIO_LOG(g_log, kLogInfo,
              "detect_and_attach_monitor not monitor, pid=%04x, isble=%d hwdevbus=%d", pid,
              is_le ? 1 : 0, transport->bus_type());
    DEVIO_LOG(g_log, kLogInfo, "detect_and_attach_monitor exit, returning false");
    return false;
  }
  const std::string path = transport->path();
  DEVIO_LOG(g_log, kLogInfo, "detect_and_attach_monitor is monitor, pid=%04x, path=%s", pid,
            path.c_str());
  std::lock_guard lock(mutex_);
  const std::string address = btdev->address();
  // Still returns true when monitors are disabled or the address is empty: the transport is then
  // neither tracked nor kept.
  if (!ble_monitor_) {
    DEVIO_LOG(g_log, kLogInfo, "detect_and_attach_monitor monitor disabled");
  } else if (address.empty()) {
    // A monitor ties to its device by address alone; without one it belongs to nobody.
    DEVIO_LOG(g_log, kLogWarning, "detect_and_attach_monitor dropping a monitor without address");
  } else {
    std::shared_ptr<PairingDevice> owner;
    for (const auto& [p, device] : tracked_) {
      // No break: if several tracked devices share the address, the last one in path order takes
      // the monitor.
      if (device->btdev() && device->btdev()->address() == address) owner = device;
    }
    if (owner) {
      DEVIO_LOG(g_log, kLogInfo, "attaching monitor pid %04x = %s", pid, path.c_str());
      owner->add_monitor(transport);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "remembering monitor pid %04x = %s", pid, path.c_str());
      // Replaces any monitor already remembered for that address.
      monitors_[address] = transport;
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "detect_and_attach_monitor exit, returning true");
  return true;
}

void PairingBus::attach_loose_monitor(const std::shared_ptr<PairingDevice>& device) {
  if (!ble_monitor_) {
    DEVIO_LOG(g_log, kLogInfo, "attach_loose_monitor exit, monitors disabled");
    return;
  }
  auto btdev = device->btdev();
  if (!btdev || btdev->bus_type() != IHardwareDevice::kBluetoothLe) {
    DEVIO_LOG(g_log, kLogInfo, "attach_loose_monitor device not BLE");
    return;
  }
  std::lock_guard lock(mutex_);
  const std::string address = btdev->address();
  // An empty address never matches a remembered monitor.
  auto it = address.empty() ? monitors_.end() : monitors_.find(address);
  if (it == monitors_.end()) {
    DEVIO_LOG(g_log, kLogInfo, "attach_loose_monitor no matches");
    return;
  }
  DEVIO_LOG(g_log, kLogInfo, "attaching loose monitor pid %04x", it->second->pid());
  device->add_monitor(it->second);
  // A remembered monitor is handed over once and then removed from monitors_.
  monitors_.erase(it);
}

void PairingBus::destroy_monitor(const std::shared_ptr<IHardwareDevice>& transport) {
  const std::string path = transport->path();
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  // Monitors that are still loose are searched before attached ones, and only the first match is
  // removed.
  for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
    if (it->second->path() != path) continue;
    DEVIO_LOG(g_log, kLogInfo, "forgetting monitor pid %04x", it->second->pid());
    monitors_.erase(it);
    return;
  }
  for (const auto& [p, device] : tracked_) {
    auto monitor = device->monitor();
    if (!monitor || monitor->path() != path) continue;
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::destroy_monitor destroyed monitor pid %04x path %s",
              monitor->pid(), path.c_str());
    DEVIO_LOG(g_log, kLogInfo, "PairingBus::destroy_monitor   it was attached to pid %04x path %s",
              device->pid(), p.c_str());
    device->take_monitor();
    return;
  }
}

// ---- The cache ----

void PairingBus::persistent_data_directory(std::string directory) {
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::persistent_data_directory enter dir=%s",
            directory.c_str());
  if (directory.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "data cache dir is empty");
    return;
  }
  start_bluetooth();
  std::lock_guard lock(mutex_);
  // directory and kCacheFile are joined by plain concatenation, with no separator added.
  cache_path_ = directory + kCacheFile;
  // Cleared so that the comparison in write_cache never skips writing to a new file because of
  // text written to the old one.
  written_.clear();
  for (const auto& e : read_paired_cache(cache_path_)) {
    DEVIO_LOG(g_log, kLogInfo, "xml read zpath=%s", e.path ? e.path->c_str() : "");
    DEVIO_LOG(g_log, kLogInfo, "xml read  zpid=%s", e.pid ? e.pid->c_str() : "");
    DEVIO_LOG(g_log, kLogInfo, "xml read   zname=%s", e.name ? e.name->c_str() : "");
    DEVIO_LOG(g_log, kLogInfo, "xml read    zradio=%s", e.radio ? e.radio->c_str() : "");
    DEVIO_LOG(g_log, kLogInfo, "xml read     zinterface=%s",
              e.interface ? e.interface->c_str() : "");
    // An element missing any attribute, or with an empty path, is skipped.
    if (!e.path || !e.pid || !e.name || !e.radio || !e.interface || e.path->empty()) continue;
    auto it = tracked_.find(*e.path);
    if (it != tracked_.end()) {
      DEVIO_LOG(g_log, kLogInfo, "Already a device present that matches %s", e.path->c_str());
      it->second->set_name_if_empty(*e.name);
      continue;
    }
    auto btdev = find_bluetooth_device(*e.path);
    // Entries whose path no Bluetooth bus reports as paired now are skipped, so the write that
    // follows drops them from the file.
    if (!btdev) continue;
    const bool blepp = *e.interface == "blepp";
    // Only LE devices are filtered by interface: an entry of the kind not currently in use is
    // skipped.
    if (btdev->bus_type() == IHardwareDevice::kBluetoothLe && blepp != use_blepp_) continue;
    char* end = nullptr;
    // The pid is parsed as hex. For example, "46D" gives 0x46D, while "zz" (nothing parsed) and
    // "10000" (above 0xFFFF) both give 0.
    const unsigned long pid = std::strtoul(e.pid->c_str(), &end, 16);
    auto device = std::make_shared<PairingDevice>(
        weak_from_this(), nullptr, *e.path,
        static_cast<uint16_t>(end != e.pid->c_str() && pid <= 0xFFFF ? pid : 0), *e.name, btdev,
        blepp ? IHardwareDevice::kBluetoothLeGatt : IHardwareDevice::kDirectHid);
    // Restored devices have no transport. Only one that accepts its cached radio is tracked, and
    // it is announced only if visible.
    if (device->add_pairing(*e.radio)) {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::persistent_data_directory device is paired: %s",
                e.path->c_str());
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::persistent_data_directory device is paired to: %s",
                device->radio().c_str());
      tracked_[*e.path] = device;
      if (device->visible()) produce_plug(device);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "PairingBus::persistent_data_directory device is unpaired: %s",
                e.path->c_str());
    }
  }
  write_cache();
  DEVIO_LOG(g_log, kLogInfo, "PairingBus::persistent_data_directory exit");
}

void PairingBus::write_cache() {
  DEVIO_LOG(g_log, kLogDebug, "writing data cache to file %s", cache_path_.c_str());
  if (cache_path_.empty()) {
    DEVIO_LOG(g_log, kLogDebug, "data cache path is empty");
    return;
  }
  std::vector<PairedCacheEntry> entries;
  for (const auto& [path, device] : tracked_) {
    // Only Bluetooth devices with a non-empty radio are persisted.
    if (!device->btdev()) continue;
    PairedCacheEntry e;
    e.radio = device->radio();
    if (e.radio.empty()) continue;
    char pid[8];
    // Upper-case hex without leading zeros, so 0x046D becomes "46D". The largest value, "FFFF",
    // fits the 8-byte buffer.
    std::snprintf(pid, sizeof pid, "%X", device->pid());
    e.path = path;
    e.pid = pid;
    e.name = device->name();
    e.interface = interface_of(device);
    DEVIO_LOG(g_log, kLogDebug, "xml write zpath=%s", e.path.c_str());
    DEVIO_LOG(g_log, kLogDebug, "xml write  zpid=%s", e.pid.c_str());
    DEVIO_LOG(g_log, kLogDebug, "xml write   zname=%s", e.name.c_str());
    DEVIO_LOG(g_log, kLogDebug, "xml write    zradio=%s", e.radio.c_str());
    DEVIO_LOG(g_log, kLogDebug, "xml write     zinterface=%s", e.interface.c_str());
    entries.push_back(std::move(e));
  }
  // Unchanged content is not written again: devices() alone would rewrite it on every call.
  std::string text = paired_cache_text(entries);
  if (text == written_) return;
  if (write_paired_cache(cache_path_, entries)) {
    // written_ advances only on success, so a failed write is attempted again at the next call.
    written_ = std::move(text);
    DEVIO_LOG(g_log, kLogInfo, "wrote paired cache to file %s", cache_path_.c_str());
  } else {
    DEVIO_LOG(g_log, kLogWarning, "could not write paired cache to file %s", cache_path_.c_str());
  }
}

}  // namespace devio
