/*
 * Tracks Bluetooth radios, and the devices the pairing filter asked about, on top of the HID bus's
 * platform system. lazy_start subscribes to the internal radio events, starts the HID bus for its
 * system handle, registers for radio interface notifications and opens the radios already present.
 * processDeviceChange turns device-change broadcasts into internal radio events or into per-device
 * link changes. radios_ maps lower-cased radio ids to radio addresses under radio_mutex_, devices_
 * maps numeric addresses to shared device objects under device_mutex_, and path_cache_ keeps the
 * answer for each HID path under path_mutex_; radio arrivals and removals are passed on to
 * external subscribers.
 */
#include "devio/os/bluetooth_microsoft_bus.h"

#include <algorithm>
#include <vector>

#include "devio/delivery.h"
#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/bluetooth_microsoft_device.h"
#include "devio/os/device_broadcast.h"
#include "devio/os/hid_text.h"
#include "devio/os/win32_bus.h"

namespace devio {
namespace {

LogContext g_log("BluetoothMicrosoftBus");

namespace bt = platform::bluetooth;

// The radio name used when it is not known which radio a device uses; radio_present and
// verify_pairing_via_bgdi treat it as any open radio.
constexpr const char* kUnknownRadio = "unknown";

// Normalises the text through the platform, then packs its hex digits, colons skipped, into a
// number: a normalised "00:1A:7D:DA:71:13" becomes 0x001A7DDA7113. Letters are converted as
// upper-case A to F.
bool parse_address(const std::string& text, uint64_t& out) {
  std::string normal;
  if (!bt::normaliseAddress(text, normal)) return false;
  uint64_t value = 0;
  for (char c : normal) {
    if (c == ':') continue;
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  out = value;
  return true;
}

// Names a device-change code for the log; any other code prints as "DBT".
const char* code_name(unsigned long code) {
  switch (code) {
    case kDbtDeviceArrival:
      return "DBT_DEVICEARRIVAL";
    case kDbtDeviceQueryRemove:
      return "DBT_DEVICEQUERYREMOVE";
    case kDbtDeviceQueryRemoveFailed:
      return "DBT_DEVICEQUERYREMOVEFAILED";
    case kDbtDeviceRemovePending:
      return "DBT_DEVICEREMOVEPENDING";
    case kDbtDeviceRemoveComplete:
      return "DBT_DEVICEREMOVECOMPLETE";
    case kDbtCustomEvent:
      return "DBT_CUSTOMEVENT";
    default:
      return "DBT";
  }
}

}  // namespace

// The HID bus is held weakly; each use locks it and gives up when the bus is gone.
BluetoothMicrosoftBus::BluetoothMicrosoftBus(std::weak_ptr<Win32Bus> hid_bus)
    : hid_bus_(std::move(hid_bus)) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftBus constructor");
}

BluetoothMicrosoftBus::~BluetoothMicrosoftBus() {
  stop();
}

// Does nothing when the HID bus or its manager is gone.
void BluetoothMicrosoftBus::report(const char* where) {
  auto hid = hid_bus_.lock();
  auto manager = hid ? hid->manager() : nullptr;
  if (manager) manager->report_unreported_error(where);
}

// Returns the system cached by lazy_start. Before the bus has started, it asks the HID bus to
// start and returns that system without caching it, or null when the HID bus is gone or fails to
// start.
std::shared_ptr<IWin32System> BluetoothMicrosoftBus::system() {
  {
    std::lock_guard start(start_mutex_);
    if (system_) return system_;
  }
  auto hid = hid_bus_.lock();
  if (!hid) return nullptr;
  std::shared_ptr<IWin32System> system;
  return hid->startFor(system) ? system : nullptr;
}

// ---- Start and stop ----

bool BluetoothMicrosoftBus::lazy_start() {
  // Double-checked start: a lock-free acquire check for the common case, then a second check under
  // start_mutex_, so only one thread does the work.
  if (started_.load(std::memory_order_acquire)) return true;
  std::vector<std::string> opened;
  {
    std::lock_guard start(start_mutex_);
    if (started_.load(std::memory_order_relaxed)) return true;
    // The subscription makes arrivals and removals produced by processDeviceChange reach
    // onRadioArrival and onRadioRemoval on the run loop.
    if (!Subscriber<IBluetoothBus::RadioArrivalRemovalInternal>::subscribe(
            shared_from_this(), Delivery::RunLoop,
            "BluetoothMicrosoftBus::RadioArrivalRemovalInternal")) {
      return false;
    }
    auto hid = hid_bus_.lock();
    if (!hid) {
      // started_ stays false here and at every other early return, so a later call tries again.
      set_error(ShutDown);
      return false;
    }
    if (!hid->startFor(system_)) return false;
    // Registered only once: a retried start keeps an existing registration instead of adding a
    // second.
    if (interface_notification_ == 0) {
      interface_notification_ = hid->registerInterfaceNotification(InterfaceClass::BluetoothRadio);
      if (interface_notification_ == 0) return false;  // no Bluetooth here: the record says why
    }
    DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftBus::lazy_start window is %p",
              static_cast<void*>(hid.get()));
    // A DevioException from the scan is stored and the start fails; radios already opened stay in
    // radios_ but are not announced.
    try {
      find_radios(opened);
    } catch (const DevioException& e) {
      e.store();
      return false;
    }
    // Release pairs with the acquire at the top, so a thread that sees started_ also sees system_
    // and the notification handle.
    started_.store(true, std::memory_order_release);
  }
  // Announced once started and outside the start lock: the pairing filter takes its own lock
  // for them and asks the bus again, while a caller holding that lock may be starting the bus.
  for (const auto& radio : opened) announce_radio_arrival(radio);
  return true;
}

// Forgets every radio and marks the bus not started, so the next lazy_start scans again; devices_
// and path_cache_ are kept.
void BluetoothMicrosoftBus::stop() {
  std::lock_guard start(start_mutex_);
  if (auto hid = hid_bus_.lock(); hid && interface_notification_ != 0) {
    hid->unregisterInterfaceNotification(interface_notification_);
  }
  interface_notification_ = 0;
  // Lock order is start_mutex_ then radio_mutex_, as in lazy_start through find_radios.
  std::lock_guard lock(radio_mutex_);
  for (const auto& [radio, address] : radios_) {
    DEVIO_LOG(g_log, kLogInfo, "Bluetooth - stop() is closing radio %s", radio.c_str());
  }
  radios_.clear();
  started_ = false;
}

// Uses system_ directly, which lazy_start has just set under start_mutex_. A failed listing is
// only logged, and whatever radios came back are still opened. Every id that open_radio accepts,
// already known ones included, is appended to opened for the caller to announce.
void BluetoothMicrosoftBus::find_radios(std::vector<std::string>& opened) {
  DEVIO_LOG(g_log, kLogInfo, "Bluetooth - find_radios");
  std::vector<bt::Radio> radios;
  if (uint32_t err = system_->BluetoothFindRadios(radios); err != 0) {
    DEVIO_LOG(g_log, kLogInfo, "Bluetooth - SetupDiGetDeviceInterfaceDetail error %d",
              static_cast<int>(err));
  }
  for (const auto& r : radios) {
    // Ids are lower-cased here and in processDeviceChange, so the keys of radios_ match whichever
    // path an id came from.
    const std::string radio = ascii_lower(r.id);
    DEVIO_LOG(g_log, kLogInfo, "radio arrived: %s", radio.c_str());
    if (open_radio(radio)) opened.push_back(radio);
  }
  size_t open;
  {
    std::lock_guard lock(radio_mutex_);
    open = radios_.size();
  }
  DEVIO_LOG(g_log, kLogInfo, "Bluetooth - find_radios exit (%d radios)", static_cast<int>(open));
}

// ---- Radios ----

void BluetoothMicrosoftBus::onRadioArrival(std::string radio) {
  // Runs on the run loop for the internal event; only a radio that open_radio accepts is passed on
  // to external subscribers.
  DEVIO_LOG(g_log, kLogInfo, "radio arrived: %s", radio.c_str());
  if (open_radio(radio)) announce_radio_arrival(radio);
}

// A known radio counts as opened without asking the platform. Otherwise the radio list is fetched
// again and the id is compared with each listed radio's lower-cased id. The matching radio's
// address becomes the map value.
bool BluetoothMicrosoftBus::open_radio(const std::string& radio) {
  {
    std::lock_guard lock(radio_mutex_);
    if (radios_.count(radio) != 0) return true;
  }
  // Nothing to open here: the radio is ready when the platform lists it.
  std::string address;
  bool found = false;
  auto system = this->system();
  std::vector<bt::Radio> radios;
  try {
    if (system && system->BluetoothFindRadios(radios) == 0) {
      for (const auto& r : radios) {
        if (ascii_lower(r.id) == radio) {
          found = true;
          address = r.address;
        }
      }
    }
  } catch (const DevioException& e) {
    e.store();
  }
  // A radio missing from the list is reported as a file-not-found platform failure and left out of
  // radios_.
  if (!found) {
    DEVIO_LOG(g_log, kLogInfo, "Bluetooth - CreateFile error %d",
              platform::hid::kErrorFileNotFound);
    set_error(PlatformCallFailed, "CreateFile", platform::hid::kErrorFileNotFound);
    report("BluetoothMicrosoftBus::onRadioArrival");
    return false;
  }
  // Another thread may have added the same radio between the two locks; assigning again only
  // overwrites its address.
  std::lock_guard lock(radio_mutex_);
  radios_[radio] = address;
  return true;
}

// The lambda copies the radio id, so it outlives this call.
void BluetoothMicrosoftBus::announce_radio_arrival(const std::string& radio) {
  Producer<IBluetoothBus::RadioArrivalRemovalExternal>::produce(
      [radio](IBluetoothBus::RadioArrivalRemovalExternal* s) { s->onRadioArrival(radio); },
      "RadioArrivalRemovalInternal::onRadioArrival");
}

// The removal is passed on even for a radio that was never open; devices are only disconnected
// when it was.
void BluetoothMicrosoftBus::onRadioRemoval(std::string radio) {
  bool was_open;
  {
    std::lock_guard lock(radio_mutex_);
    was_open = radios_.erase(radio) != 0;
  }
  if (was_open) {
    DEVIO_LOG(g_log, kLogInfo, "Bluetooth - radio was removed");
    // Devices are copied out under device_mutex_, so disconnect runs without that lock held.
    std::vector<std::shared_ptr<BluetoothMicrosoftDevice>> devices;
    {
      std::lock_guard lock(device_mutex_);
      for (const auto& [address, device] : devices_) devices.push_back(device);
    }
    for (auto& device : devices) {
      // Only devices whose connected radio is the removed one are disconnected.
      if (device->connected_radio({}, kAnyBusType) == radio) device->disconnect(radio);
    }
  }
  Producer<IBluetoothBus::RadioArrivalRemovalExternal>::produce(
      [radio](IBluetoothBus::RadioArrivalRemovalExternal* s) { s->onRadioRemoval(radio); },
      "RadioArrivalRemovalInternal::onRadioRemoval");
}

bool BluetoothMicrosoftBus::radio_present(const std::string& radio) {
  std::lock_guard lock(radio_mutex_);
  if (radio == kUnknownRadio) return !radios_.empty();
  return radios_.count(radio) != 0;
}

// ---- Platform messages ----

void BluetoothMicrosoftBus::processDeviceChange(unsigned long code, const void* header_pointer) {
  // A message without a header is only logged.
  const auto* header = static_cast<const DeviceBroadcast*>(header_pointer);
  if (header == nullptr) {
    DEVIO_LOG(g_log, kLogWarning, "Bluetooth ignoring WM_DEVICECHANGE without header, ");
    return;
  }
  const char* name = code_name(code);
  // Only a device-interface broadcast of the radio class is a radio arrival or removal; other
  // broadcasts with these codes are logged with their type.
  const bool radio_class = header->type == DeviceBroadcast::Type::DeviceInterface &&
                           header->interface_class == InterfaceClass::BluetoothRadio;
  switch (code) {
    case kDbtDeviceArrival:
    // A cancelled removal is treated as an arrival, so the radio is opened again if the query
    // dropped it.
    case kDbtDeviceQueryRemoveFailed:
      if (radio_class) {
        DEVIO_LOG(g_log, kLogInfo,
                  "Bluetooth - %s, DBT_DEVTYP_DEVICEINTERFACE, GUID_BTHPORT_DEVICE_INTERFACE",
                  name);
        const std::string radio = ascii_lower(header->path);
        // Produced as an internal event rather than handled here, so opening runs on the run loop
        // through the subscription taken in lazy_start.
        Producer<IBluetoothBus::RadioArrivalRemovalInternal>::produce(
            [radio](IBluetoothBus::RadioArrivalRemovalInternal* s) { s->onRadioArrival(radio); },
            "BluetoothMicrosoftBus::RadioArrivalRemovalInternal::onRadioArrival");
      } else {
        DEVIO_LOG(g_log, kLogInfo, "Bluetooth - %s, %d", name, static_cast<int>(header->type));
      }
      break;
    case kDbtDeviceQueryRemove:
    // The removal query already drops the radio. On completion there is nothing left to erase, so
    // subscribers may hear the removal twice.
    case kDbtDeviceRemoveComplete:
      if (radio_class) {
        DEVIO_LOG(g_log, kLogInfo,
                  "Bluetooth - %s, DBT_DEVTYP_DEVICEINTERFACE, GUID_BTHPORT_DEVICE_INTERFACE",
                  name);
        const std::string radio = ascii_lower(header->path);
        Producer<IBluetoothBus::RadioArrivalRemovalInternal>::produce(
            [radio](IBluetoothBus::RadioArrivalRemovalInternal* s) { s->onRadioRemoval(radio); },
            "BluetoothMicrosoftBus::RadioArrivalRemovalInternal::onRadioRemoval");
      } else {
        DEVIO_LOG(g_log, kLogInfo, "Bluetooth - %s, %d", name, static_cast<int>(header->type));
      }
      break;
    case kDbtCustomEvent:
      // Custom events on a handle carry Bluetooth device state changes; the handle's path,
      // lower-cased, names the radio that saw them.
      if (header->type == DeviceBroadcast::Type::Handle && header->bluetooth) {
        handle_device_event(ascii_lower(header->path), header->bluetooth.get());
      } else {
        DEVIO_LOG(g_log, kLogInfo, "Bluetooth - DBT_CUSTOMEVENT, %d",
                  static_cast<int>(header->type));
      }
      break;
    default:
      DEVIO_LOG(g_log, kLogInfo, "Bluetooth - %s not processed", name);
  }
}

// Compares the device state before and after the event and turns each change into connect,
// disconnect or unpair on the followed device. For a DeviceRemoved event, before is the current
// state, and nothing counts as linked or paired afterwards.
void BluetoothMicrosoftBus::handle_device_event(const std::string& radio, const void* event) {
  const auto& e = *static_cast<const bt::Event*>(event);
  uint64_t address = 0;
  // Events whose address does not parse are dropped without logging.
  if (!parse_address(e.device.address, address)) return;
  DEVIO_LOG(g_log, kLogInfo,
            "Bluetooth - DBT_CUSTOMEVENT, radio=%s addr=%s, paired=%d->%d, connected=%d->%d%s",
            radio.c_str(), e.device.address.c_str(), e.previous.paired ? 1 : 0,
            e.device.paired ? 1 : 0, e.previous.connected ? 1 : 0, e.device.connected ? 1 : 0,
            e.type == bt::Event::Type::DeviceRemoved ? ", forgotten" : "");
  // No device is made here: only those the pairing filter asked for are followed.
  auto device = device_for_address(address);
  if (!device) return;
  // Bus type 3 is LE and 2 is classic, as device_paired_on_path assigns them.
  const bool le = device->bus_type() == 3;
  const bt::DeviceInfo& now = e.device;
  const bt::DeviceInfo before = e.type == bt::Event::Type::DeviceRemoved ? e.device : e.previous;
  const bool removed = e.type == bt::Event::Type::DeviceRemoved;
  // An LE link counts once it is paired; a classic one as its HID channel comes up.
  const bool link_before = before.connected && (!le || before.paired);
  // Example: a classic device that was connected and now is not gives link_before true, link_now
  // false and a disconnect. An LE device that is connected but not yet paired has no link in
  // either state.
  const bool link_now = !removed && now.connected && (!le || now.paired);
  const bool paired_now = !removed && now.paired;

  // Only the radio that pairs it or carries its link can tell which radio that is.
  if (!removed && (now.paired || now.connected)) device->resolve_unknown_connected_radio(radio);
  if (link_now && !link_before) {
    if (le) {
      DEVIO_LOG(g_log, kLogInfo, "BLE device %s has connected", device->address().c_str());
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Bluetooth device %s has connected (PSM_HID_INTERRUPT)",
                device->address().c_str());
    }
    // connect is given the radio that reported the event.
    device->connect(radio);
  }
  if (link_before && !link_now) {
    // With two radios, another radio losing sight of the device says nothing of the link
    // the device has to its own.
    const std::string through = device->last_connected_radio();
    // An empty or unknown record of the last radio lets any radio end the link.
    if (through.empty() || through == kUnknownRadio || through == radio) {
      if (le) {
        DEVIO_LOG(g_log, kLogInfo, "BLE device %s has disconnected", device->address().c_str());
      } else {
        DEVIO_LOG(g_log, kLogInfo, "Bluetooth device %s has disconnected (PSM_HID_INTERRUPT)",
                  device->address().c_str());
      }
      device->disconnect(radio);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "Bluetooth device %s lost a link to %s, connected through %s",
                device->address().c_str(), radio.c_str(), through.c_str());
    }
  }
  // Unpairing is checked apart from the link, so one event can both disconnect and unpair the
  // device.
  if (before.paired && !paired_now) {
    DEVIO_LOG(g_log, kLogInfo,
              "Bluetooth device %s has unpaired (removed BDIF_PERSONAL or BDIF_LE_PERSONAL)",
              device->address().c_str());
    device->unpair(radio);
  }
}

// ---- Devices ----

std::shared_ptr<BluetoothMicrosoftDevice> BluetoothMicrosoftBus::device_for_address(
    uint64_t address) {
  std::lock_guard lock(device_mutex_);
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second;
}

// Returns the existing object for an address, so bus_type only matters the first time. The new
// device holds the bus weakly.
std::shared_ptr<BluetoothMicrosoftDevice> BluetoothMicrosoftBus::make_device(uint64_t address,
                                                                             int bus_type) {
  std::lock_guard lock(device_mutex_);
  auto& slot = devices_[address];
  if (!slot) {
    slot = std::make_shared<BluetoothMicrosoftDevice>(weak_from_this(), address, bus_type);
  }
  return slot;
}

// Answers from path_cache_ when it can, including a cached null for a path with no Bluetooth
// device, so each path is looked up on the platform once. An empty path or a missing system is not
// cached.
std::shared_ptr<IBluetoothDevice> BluetoothMicrosoftBus::device_paired_on_path(
    const std::string& path) {
  DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path entry");
  {
    std::lock_guard lock(path_mutex_);
    auto it = path_cache_.find(path);
    if (it != path_cache_.end()) {
      if (it->second) {
        DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path - Got cached address %s for path %s",
                  it->second->address().c_str(), path.c_str());
      } else {
        DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path - Got cached no address for path %s",
                  path.c_str());
      }
      return it->second;
    }
  }
  // An empty path names nothing; it is not worth a cache entry either.
  if (path.empty()) return nullptr;
  auto system = this->system();
  if (!system) return nullptr;  // not cached: the HID bus may start later

  std::shared_ptr<IBluetoothDevice> result;
  bt::HidLink link;
  uint32_t err = bt::kErrorNotFound;
  try {
    err = system->BluetoothDeviceOfPath(path, link);
  } catch (const DevioException&) {
    // A DevioException is treated as a missing module, so the path is cached as having no device.
    err = platform::hid::kErrorModNotFound;
  }
  uint64_t address = 0;
  const bool found = err == 0 && parse_address(link.address, address);
  DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path bluetooth check returned %d", found ? 1 : 0);
  if (found) {
    // Which kind of device it is, asked of the radio its link runs through first.
    int bus_type = 0;
    try {
      std::vector<bt::Radio> radios;
      if (system->BluetoothFindRadios(radios) == 0) {
        // Moves the radio whose address equals the link's radio address to the front, keeping the
        // rest in order, so that radio is asked first. With no link radio address, nothing moves.
        std::stable_partition(radios.begin(), radios.end(), [&](const bt::Radio& r) {
          return !link.radioAddress.empty() && r.address == link.radioAddress;
        });
        for (const auto& r : radios) {
          bt::DeviceInfo info;
          if (system->BluetoothGetDeviceInfo(r.id, link.address, info) != 0) continue;
          if (!info.paired && !info.connected) continue;
          bus_type = info.kind == bt::Kind::Le ? 3 : 2;
          break;
        }
      }
    } catch (const DevioException&) {
      // No Bluetooth stack to ask.
    }
    // When no radio answers, a path that contains "#{" followed by the vendor GATT service id and
    // "}" is LE, and any other path is classic.
    if (bus_type == 0) {
      DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path checking BLE");
      // Only an LE device offers the vendor service; a HID link defaults to classic.
      bus_type = path.find(std::string("#{") + bt::kQrpGattUuid + "}") != std::string::npos ? 3 : 2;
    }
    result = make_device(address, bus_type);
    DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path - Returning address %s for path %s",
              result->address().c_str(), path.c_str());
  } else {
    DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path - Returning %d no address for path %s", 0,
              path.c_str());
  }
  {
    std::lock_guard lock(path_mutex_);
    // Stored whether or not a device was found.
    path_cache_[path] = result;
  }
  DEVIO_LOG(g_log, kLogInfo, "device_paired_on_path exit, returning %d", result ? 1 : 0);
  return result;
}

// ---- What devices ask ----

bool BluetoothMicrosoftBus::get_connect_state_via_bgdi(uint64_t address, int bus_type,
                                                       bool& connected, std::string& radio,
                                                       std::string* name) {
  // Asks each open radio about the device and picks one answer: first a radio that carries its
  // link, then one that has it paired, then the last radio to answer. connected and radio come
  // from that answer. name, when asked for, comes from it, or else from the first answer with a
  // non-empty name.
  const std::string text = BluetoothMicrosoftDevice::address_text(address);
  const std::string platform_address = BluetoothMicrosoftDevice::platform_address(address);
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftBus::get_connect_state_via_bgdi entry, addr=%s",
            text.c_str());
  // Ends as NoError once any radio answers, whatever the others returned. It keeps the first error
  // only when no radio answers, and stays NoRadioAnswered when no radio is open. Example: radio A
  // fails and radio B answers, giving NoError and true.
  ErrorCode code = NoRadioAnswered;
  uint32_t sys = 0;
  std::vector<std::string> radios;
  {
    std::lock_guard lock(radio_mutex_);
    // The ids are copied under radio_mutex_, so the platform calls run without it.
    for (const auto& [r, a] : radios_) radios.push_back(r);
  }
  struct Answer {
    std::string radio;
    bt::DeviceInfo info;
  };
  std::vector<Answer> answers;
  for (const auto& r : radios) {
    bt::DeviceInfo info;
    uint32_t err;
    try {
      err = system_->BluetoothGetDeviceInfo(r, platform_address, info);
    } catch (const DevioException& e) {
      e.store();
      report("get_connect_state_via_bgdi exception");
      DEVIO_LOG(g_log, kLogInfo, "_BluetoothGetDeviceInfo exception, err=%d, %d",
                static_cast<int>(e.err), static_cast<int>(e.sys));
      // An exception from any radio ends the query at once, leaving connected, radio and name
      // untouched.
      return false;
    }
    if (err != 0) {
      DEVIO_LOG(g_log, kLogInfo, "BluetoothGetDeviceInfo addr=%s radio=%s returned error %d",
                text.c_str(), r.c_str(), static_cast<int>(err));
      if (code == NoRadioAnswered) {
        code = BluetoothDeviceInfoFailed;
        sys = err;
        set_error(code, "BluetoothGetDeviceInfo", err);
        report("get_connect_state_via_bgdi");
      }
      continue;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothGetDeviceInfo handle=%s class=%x, conn=%d, remem=%d, auth=%d", r.c_str(),
              info.deviceClass, info.connected ? 1 : 0, info.paired ? 1 : 0, info.paired ? 1 : 0);
    answers.push_back({r, info});
    code = NoError;
    sys = 0;
  }
  // The device's state is that of the radio it is connected through, else of the radio
  // that remembers it: a radio that merely knows of it decides nothing.
  auto carries = [&](const Answer& a) {
    // A connected LE device (bus type 3) counts as carried by that radio; any other type must also
    // be paired on it.
    return a.info.connected && (bus_type == 3 || a.info.paired);
  };
  const Answer* chosen = nullptr;
  for (const auto& a : answers) {
    if (!chosen && carries(a)) chosen = &a;
  }
  for (const auto& a : answers) {
    if (!chosen && a.info.paired) chosen = &a;
  }
  // When no radio has the device connected or paired, the last answer is used, and it reports not
  // connected.
  if (!chosen && !answers.empty()) chosen = &answers.back();
  if (chosen) {
    connected = carries(*chosen);
    radio = connected ? chosen->radio : std::string();
    if (connected) {
      DEVIO_LOG(g_log, kLogInfo, "get_connect_state_via_bgdi connected to %s",
                chosen->radio.c_str());
    } else {
      DEVIO_LOG(g_log, kLogInfo, "get_connect_state_via_bgdi not connected to %s",
                chosen->radio.c_str());
    }
    if (name) {
      *name = chosen->info.name;
      for (const auto& a : answers) {
        if (name->empty()) *name = a.info.name;
      }
      DEVIO_LOG(g_log, kLogInfo, "BluetoothGetDeviceInfo name='%s'", name->c_str());
    }
  }
  // Written again so the record matches the result: cleared on success, otherwise the code with
  // the saved system error, which is 0 when no radio was open.
  set_error(code, code == NoError ? nullptr : "BluetoothGetDeviceInfo", sys);
  DEVIO_LOG(g_log, kLogInfo, "get_connect_state_via_bgdi returning %d", static_cast<int>(code));
  return code == NoError;
}

// Asks one radio whether it has the device paired. Returns true when the radio answered, clearing
// radio if it does not have the device paired, and false with the error record set otherwise. For
// the unknown radio, only the presence of an open radio is checked, without asking the platform or
// touching the error record.
bool BluetoothMicrosoftBus::verify_pairing_via_bgdi(uint64_t address, std::string& radio,
                                                    int bus_type) {
  const std::string text = BluetoothMicrosoftDevice::address_text(address);
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothMicrosoftBus::verify_pairing_via_bgdi entry, addr=%s, pairing=%s",
            text.c_str(), radio.c_str());
  if (radio == kUnknownRadio) {
    size_t count;
    {
      std::lock_guard lock(radio_mutex_);
      count = radios_.size();
    }
    DEVIO_LOG(g_log, kLogInfo,
              "BluetoothMicrosoftBus::verify_pairing_via_bgdi exit, result for unknown is based "
              "on %d radios present",
              static_cast<int>(count));
    return count != 0;
  }
  if (!radio_present(radio)) {
    DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi radio not present");
    set_error(NoRadioAnswered);
    DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi returning %d", NoRadioAnswered);
    return false;
  }
  bt::DeviceInfo info;
  uint32_t err;
  try {
    err = system_->BluetoothGetDeviceInfo(
        radio, BluetoothMicrosoftDevice::platform_address(address), info);
  } catch (const DevioException& e) {
    e.store();
    DEVIO_LOG(g_log, kLogInfo, "_BluetoothGetDeviceInfo exception, err=%d, %d",
              static_cast<int>(e.err), static_cast<int>(e.sys));
    return false;
  }
  if (err != 0) {
    set_error(BluetoothDeviceInfoFailed, "BluetoothGetDeviceInfo", err);
    DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi returning %d", BluetoothDeviceInfoFailed);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo,
            "BluetoothGetDeviceInfo handle=%s class=%x, conn=%d, remem=%d, auth=%d", radio.c_str(),
            info.deviceClass, info.connected ? 1 : 0, info.paired ? 1 : 0, info.paired ? 1 : 0);
  // Both kinds: this platform knows an LE device's pairing as well as a classic one's.
  (void)bus_type;
  if (info.paired) {
    DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi is paired");
  } else {
    radio.clear();
    DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi not paired");
  }
  clear_error();
  DEVIO_LOG(g_log, kLogInfo, "verify_pairing_via_bgdi returning %d", 0);
  return true;
}

// Maps a HID path to the open radio whose address equals the radio address of the path's Bluetooth
// link. Returns empty when there is no system, no link or no match; an exception is stored and
// also gives empty.
std::string BluetoothMicrosoftBus::find_radio_via_pnp(const std::string& path) {
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftBus::find_radio_via_pnp enter, from path %s",
            path.c_str());
  std::string result;
  bt::HidLink link;
  auto system = this->system();
  try {
    if (system && system->BluetoothDeviceOfPath(path, link) == 0 && !link.radioAddress.empty()) {
      std::lock_guard lock(radio_mutex_);
      for (const auto& [radio, address] : radios_) {
        // If several open radios share that address, the last in map order wins.
        if (address == link.radioAddress) result = radio;
      }
    }
  } catch (const DevioException& e) {
    e.store();
  }
  DEVIO_LOG(g_log, kLogInfo, "BluetoothMicrosoftBus::find_radio_via_pnp returning %s",
            result.c_str());
  return result;
}

}  // namespace devio
