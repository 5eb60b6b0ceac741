/*
 * Keeps a mirror of the objects bluetoothd exports (path, then interface, then property) and turns
 * each batch of added, removed or changed interfaces into a Change: events for radios, devices and
 * vendor GATT services, plus notified characteristic values. add, remove, changed and reset update
 * objects_ and compare device info taken before and after, so events fire only on real
 * transitions. gattPaths_ records each announced vendor service with its interface path, so a
 * service is announced at most once and a removal is reported only for announced ones. The query
 * methods read the mirror only, and errorFromName maps D-Bus error names to HID error numbers.
 */
#include "platform/src/bluetooth_bluez_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace platform::bluetooth::bluez {
namespace {

// ASCII-only lower-casing, so paths, UUIDs and radio ids compare regardless of case.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Drops the last element: "/org/bluez/hci0/dev_X" gives "/org/bluez/hci0"; a path with no slash,
// or only a leading one, gives "".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Proper descendants only: "/a/b" is under "/a", while "/a" itself and "/ab" are not.
bool under(const std::string& path, const std::string& ancestor) {
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '/';
}

const Value* find(const Props& props, const char* name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

// These readers return the property only when it holds that variant type; a missing or differently
// typed property gives the default.
std::string text(const Props& props, const char* name) {
  const Value* v = find(props, name);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

bool flag(const Props& props, const char* name) {
  const Value* v = find(props, name);
  const bool* b = v ? std::get_if<bool>(v) : nullptr;
  return b && *b;
}

int64_t number(const Props& props, const char* name, int64_t otherwise = 0) {
  const Value* v = find(props, name);
  const int64_t* n = v ? std::get_if<int64_t>(v) : nullptr;
  return n ? *n : otherwise;
}

std::vector<std::string> texts(const Props& props, const char* name) {
  const Value* v = find(props, name);
  const auto* s = v ? std::get_if<std::vector<std::string>>(v) : nullptr;
  return s ? *s : std::vector<std::string>();
}

// `uuid` must already be lower case; only the listed UUIDs are lowered.
bool hasUuid(const Props& props, const std::string& uuid) {
  for (const auto& u : texts(props, "UUIDs")) {
    if (lower(u) == uuid) return true;
  }
  return false;
}

// "usb:v1209pA7E4d0001" (ids of the USB forum, source 2) or "bluetooth:v…" (source 1).
bool parseModalias(const std::string& modalias, unsigned& source, unsigned& vid, unsigned& pid,
                   unsigned* version = nullptr) {
  // Each %4x reads up to four hex digits: "usb:v1209pA7E4d0001" gives vid 0x1209, pid 0xA7E4,
  // version 1 and source 2.
  unsigned dev = 0;
  if (std::sscanf(modalias.c_str(), "usb:v%4xp%4xd%4x", &vid, &pid, &dev) == 3) {
    source = 2;
  } else if (std::sscanf(modalias.c_str(), "bluetooth:v%4xp%4xd%4x", &vid, &pid, &dev) == 3) {
    source = 1;
  } else {
    return false;
  }
  if (version) *version = dev;
  return true;
}

// Unknown flag names are ignored; each match ORs its bit, so repeats do no harm.
uint32_t propertiesOf(const std::vector<std::string>& flags) {
  static const std::pair<const char*, uint32_t> kFlags[] = {
      {"broadcast", kPropBroadcast},
      {"read", kPropRead},
      {"write-without-response", kPropWriteWithoutResponse},
      {"write", kPropWrite},
      {"notify", kPropNotify},
      {"indicate", kPropIndicate},
      {"authenticated-signed-writes", kPropSignedWrite},
      {"extended-properties", kPropExtended},
  };
  uint32_t result = 0;
  for (const auto& f : flags) {
    for (const auto& [name, bit] : kFlags) {
      if (f == name) result |= bit;
    }
  }
  return result;
}

// Only these fields count: a change in any other property emits no DeviceChanged.
bool sameDevice(const DeviceInfo& a, const DeviceInfo& b) {
  return a.address == b.address && a.radio == b.radio && a.kind == b.kind && a.name == b.name &&
         a.deviceClass == b.deviceClass && a.paired == b.paired && a.connected == b.connected &&
         a.vendorId == b.vendorId && a.productId == b.productId;
}

}  // namespace

// Prefers a Handle property in 1..0xFFFF; otherwise reads up to four trailing hex digits of the
// path, stopping at the first non-hex one. "…/service001a" gives 0x001a = 26; a path ending in a
// non-hex character gives 0.
uint16_t Model::handleOf(const std::string& path, const Props& props) {
  const int64_t handle = number(props, "Handle", -1);
  if (handle > 0 && handle <= 0xFFFF) return static_cast<uint16_t>(handle);
  unsigned value = 0;
  int digits = 0;
  for (size_t i = path.size(); i > 0 && digits < 4; --i, ++digits) {
    const char c = path[i - 1];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value |= d << (4 * digits);
  }
  return static_cast<uint16_t>(value);
}

// Null when the object or that interface is absent.
const Props* Model::props(const std::string& path, const char* interface) const {
  auto it = objects_.find(path);
  if (it == objects_.end()) return nullptr;
  auto jt = it->second.find(interface);
  return jt == it->second.end() ? nullptr : &jt->second;
}

bool Model::present(const std::string& objectPath) const {
  return objects_.count(objectPath) != 0;
}

// Fails without the device interface or a parseable Address. The radio is the Adapter property,
// else the parent path, lower-cased; the name is Alias, else Name.
bool Model::deviceInfoOf(const std::string& path, DeviceInfo& out) const {
  const Props* p = props(path, kDeviceInterface);
  if (!p) return false;
  DeviceInfo info;
  if (!normaliseAddress(text(*p, "Address"), info.address)) return false;
  std::string adapter = text(*p, "Adapter");
  info.radio = lower(adapter.empty() ? parentOf(path) : adapter);
  info.name = text(*p, "Alias");
  if (info.name.empty()) info.name = text(*p, "Name");
  // LE: a random address, or the services an LE device offers (HID over GATT, ours).
  const bool le = text(*p, "AddressType") == "random" || hasUuid(*p, uuidFromShort(0x1812)) ||
                  hasUuid(*p, kQrpGattUuid);
  info.kind = le ? Kind::Le : Kind::Classic;
  // A missing Class gives 0.
  info.deviceClass = static_cast<uint32_t>(number(*p, "Class"));
  info.paired = flag(*p, "Paired");
  info.connected = flag(*p, "Connected");
  unsigned source = 0, vid = 0, pid = 0;
  // Vendor and product stay 0 unless Modalias has the usb: or bluetooth: form.
  if (parseModalias(text(*p, "Modalias"), source, vid, pid)) {
    info.vendorId = static_cast<uint16_t>(vid);
    info.productId = static_cast<uint16_t>(pid);
  }
  out = std::move(info);
  return true;
}

bool Model::isVendorService(const std::string& path) const {
  const Props* p = props(path, kServiceInterface);
  return p && lower(text(*p, "UUID")) == kQrpGattUuid;
}

// Prefix, service path and the braced vendor UUID, plus an ids suffix when the owning device's
// Modalias parses. Source 2, vid 0x1209, pid 0xa7e4 and version 1 give
// "_dev_vid&021209_pid&a7e4_rev&0001". The result is lower-cased so that serviceOf matches
// whatever the case.
std::string Model::interfacePathOf(const std::string& servicePath) const {
  std::string path = std::string(kGattPathPrefix) + servicePath + "#{" + kQrpGattUuid + "}";
  const std::string devicePath = deviceOfService(servicePath);
  unsigned source = 0, vid = 0, pid = 0, version = 0;
  if (const Props* device = props(devicePath, kDeviceInterface);
      device && parseModalias(text(*device, "Modalias"), source, vid, pid, &version)) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "_dev_vid&%02x%04x_pid&%04x_rev&%04x", source, vid, pid,
                  version);
    path += ids;
  }
  return lower(path);
}

// Gathers every proper descendant of `path`, but not `path` itself, from the sorted map starting
// at lower_bound.
void Model::dropSubtree(const std::string& path, bool deviceEvents, Change& change) {
  std::vector<std::string> gone;
  for (auto it = objects_.lower_bound(path); it != objects_.end(); ++it) {
    if (!under(it->first, path)) {
      // A sibling such as "/a/b-x" shares the prefix and sorts before "/a/b/c" ('-' < '/'), so it
      // is skipped instead of ending the scan; the first path without the prefix ends it.
      if (it->first.compare(0, path.size(), path) != 0) break;
      continue;
    }
    gone.push_back(it->first);
  }
  // Deepest first, as bluetoothd itself removes them.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    DeviceInfo last;
    // DeviceRemoved only when asked for; GattRemoval always for an announced service, forgetting
    // its gattPaths_ entry so it cannot be reported twice.
    if (deviceEvents && deviceInfoOf(*it, last)) {
      Event e;
      e.type = Event::Type::DeviceRemoved;
      e.radio = last.radio;
      e.device = last;
      change.events.push_back(std::move(e));
    }
    if (auto g = gattPaths_.find(*it); g != gattPaths_.end()) {
      Event e;
      e.type = Event::Type::GattRemoval;
      e.path = g->second;
      change.events.push_back(std::move(e));
      gattPaths_.erase(g);
    }
    objects_.erase(*it);
  }
}

// Applies a full snapshot. First, walking deepest paths first, it removes every interface the
// snapshot lacks so that removal events come out; then it merges every snapshot object. A property
// missing from a kept interface is not erased, because add only merges.
void Model::reset(std::map<std::string, Interfaces> objects, Change& change) {
  std::vector<std::pair<std::string, std::vector<std::string>>> stale;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
    auto fresh = objects.find(it->first);
    std::vector<std::string> gone;
    for (const auto& [interface, props] : it->second) {
      if (fresh == objects.end() || fresh->second.count(interface) == 0) gone.push_back(interface);
    }
    if (!gone.empty()) stale.emplace_back(it->first, std::move(gone));
  }
  for (const auto& [path, interfaces] : stale) remove(path, interfaces, change);
  for (const auto& [path, interfaces] : objects) add(path, interfaces, change);
}

// State is sampled before the merge so each event below fires only on a transition.
void Model::add(const std::string& path, const Interfaces& interfaces, Change& change) {
  const bool hadAdapter = props(path, kAdapterInterface) != nullptr;
  DeviceInfo before;
  const bool hadDevice = deviceInfoOf(path, before);
  const bool hadVendor = isVendorService(path);

  // Creates the object even when `interfaces` is empty.
  auto& object = objects_[path];
  for (const auto& [interface, props] : interfaces) {
    auto& target = object[interface];
    for (const auto& [name, value] : props) {
      // Notified values are handed on, not kept.
      if (interface == kCharacteristicInterface && name == "Value") continue;
      target[name] = value;
    }
  }

  if (!hadAdapter && props(path, kAdapterInterface)) {
    Event e;
    e.type = Event::Type::RadioArrival;
    e.radio = lower(path);
    change.events.push_back(std::move(e));
  }
  DeviceInfo after;
  // Fires on a device's first appearance (no `previous`) or when a compared field differs.
  if (deviceInfoOf(path, after) && (!hadDevice || !sameDevice(before, after))) {
    Event e;
    e.type = Event::Type::DeviceChanged;
    e.radio = after.radio;
    e.device = after;
    if (hadDevice) e.previous = before;
    change.events.push_back(std::move(e));
  }
  // A new vendor service is announced now only if its device already has ServicesResolved;
  // otherwise announceServicesOf picks it up later.
  if (!hadVendor && isVendorService(path)) announceIfResolved(path, change);
  // The device's ServicesResolved may just have turned true, so its vendor services are checked
  // again.
  if (props(path, kDeviceInterface)) announceServicesOf(path, change);
}

// The service's Device property, or its parent path when that is missing or empty.
std::string Model::deviceOfService(const std::string& servicePath) const {
  const Props* service = props(servicePath, kServiceInterface);
  std::string devicePath = service ? text(*service, "Device") : std::string();
  return devicePath.empty() ? parentOf(servicePath) : devicePath;
}

void Model::announceIfResolved(const std::string& servicePath, Change& change) {
  if (gattPaths_.count(servicePath) != 0) return;
  // bluetoothd exports a service before its characteristics and descriptors, one object at a
  // time; the device's ServicesResolved says the whole database is there to be opened.
  const std::string devicePath = deviceOfService(servicePath);
  const Props* device = props(devicePath, kDeviceInterface);
  // The device's info may fail to read, leaving the event's radio empty.
  if (!device || !flag(*device, "ServicesResolved")) return;
  const std::string interfacePath = interfacePathOf(servicePath);
  gattPaths_[servicePath] = interfacePath;
  Event e;
  e.type = Event::Type::GattArrival;
  e.path = interfacePath;
  DeviceInfo owner;
  if (deviceInfoOf(devicePath, owner)) e.radio = owner.radio;
  change.events.push_back(std::move(e));
}

void Model::announceServicesOf(const std::string& devicePath, Change& change) {
  std::vector<std::string> services;
  // upper_bound skips the device itself. The same prefix scan as dropSubtree finds vendor services
  // at any depth below it.
  for (auto it = objects_.upper_bound(devicePath); it != objects_.end(); ++it) {
    if (!under(it->first, devicePath)) {
      if (it->first.compare(0, devicePath.size(), devicePath) != 0) break;
      continue;
    }
    if (isVendorService(it->first)) services.push_back(it->first);
  }
  for (const auto& service : services) announceIfResolved(service, change);
}

void Model::remove(const std::string& path, const std::vector<std::string>& interfaces,
                   Change& change) {
  auto it = objects_.find(path);
  if (it == objects_.end()) return;
  // Requires the interface to be both listed and actually held, so removing an interface twice
  // does nothing.
  auto has = [&](const char* interface) {
    return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end() &&
           it->second.count(interface) != 0;
  };
  // Removing the adapter interface drops every descendant's interfaces and objects with no
  // DeviceRemoved, but announced services below it still get GattRemoval.
  if (has(kAdapterInterface)) {
    // The radio's devices go with it, unannounced: a radio unplugged for a moment does not
    // make its devices unpaired.
    dropSubtree(path, false, change);
    it = objects_.find(path);
    Event e;
    e.type = Event::Type::RadioRemoval;
    e.radio = lower(path);
    change.events.push_back(std::move(e));
  }
  if (it != objects_.end() && has(kDeviceInterface)) {
    DeviceInfo last;
    // Read before the drop, since afterwards the device's properties may be gone; without it no
    // DeviceRemoved is sent.
    const bool known = deviceInfoOf(path, last);
    dropSubtree(path, false, change);
    it = objects_.find(path);
    if (known) {
      Event e;
      e.type = Event::Type::DeviceRemoved;
      e.radio = last.radio;
      e.device = last;
      change.events.push_back(std::move(e));
    }
  }
  // The path's own announced service, when its service interface goes.
  if (auto g = gattPaths_.find(path);
      g != gattPaths_.end() && it != objects_.end() && has(kServiceInterface)) {
    Event e;
    e.type = Event::Type::GattRemoval;
    e.path = g->second;
    change.events.push_back(std::move(e));
    gattPaths_.erase(g);
  }
  if (it == objects_.end()) return;
  // Only the listed interfaces are erased; the object goes when none remain.
  for (const auto& interface : interfaces) it->second.erase(interface);
  if (it->second.empty()) objects_.erase(it);
}

// Ignored for an object or interface not in the mirror.
void Model::changed(const std::string& path, const std::string& interface, const Props& props,
                    const std::vector<std::string>& invalidated, Change& change) {
  auto it = objects_.find(path);
  if (it == objects_.end() || it->second.count(interface) == 0) return;
  if (interface == kCharacteristicInterface) {
    if (const Value* v = find(props, "Value")) {
      // Notified bytes go out through change.values and are never stored.
      if (const auto* bytes = std::get_if<std::vector<uint8_t>>(v)) {
        change.values.emplace_back(path, *bytes);
      }
    }
  }
  DeviceInfo before;
  const bool hadDevice = interface == kDeviceInterface && deviceInfoOf(path, before);
  auto& target = it->second[interface];
  for (const auto& [name, value] : props) {
    if (interface == kCharacteristicInterface && name == "Value") continue;
    target[name] = value;
  }
  // Invalidated names are erased after the merge, so a name both set and invalidated ends up
  // absent.
  for (const auto& name : invalidated) target.erase(name);
  DeviceInfo after;
  // Fires only if the object was a readable device before and after, and a compared field differs.
  if (hadDevice && deviceInfoOf(path, after) && !sameDevice(before, after)) {
    Event e;
    e.type = Event::Type::DeviceChanged;
    e.radio = after.radio;
    e.device = after;
    e.previous = before;
    change.events.push_back(std::move(e));
  }
  // Any device property change re-checks its services, which is how ServicesResolved turning true
  // announces them.
  if (interface == kDeviceInterface) announceServicesOf(path, change);
}

// One Radio for each object with the adapter interface; the id is the lower-cased path, matching
// DeviceInfo::radio.
std::vector<Radio> Model::radios() const {
  std::vector<Radio> out;
  for (const auto& [path, interfaces] : objects_) {
    const Props* p = props(path, kAdapterInterface);
    if (!p) continue;
    Radio r;
    r.id = lower(path);
    normaliseAddress(text(*p, "Address"), r.address);
    r.name = text(*p, "Alias");
    if (r.name.empty()) r.name = text(*p, "Name");
    out.push_back(std::move(r));
  }
  return out;
}

// Devices whose radio is not a present adapter are left out.
std::vector<DeviceInfo> Model::devices() const {
  std::set<std::string> radios;
  for (const auto& r : this->radios()) radios.insert(r.id);
  std::vector<DeviceInfo> out;
  for (const auto& [path, interfaces] : objects_) {
    DeviceInfo info;
    if (deviceInfoOf(path, info) && radios.count(info.radio) != 0) out.push_back(std::move(info));
  }
  return out;
}

// An address that fails normalisation gives false; `radio` is compared as given, so it must be the
// lower-cased id.
bool Model::device(const std::string& radio, const std::string& address, DeviceInfo& out) const {
  std::string wanted;
  if (!normaliseAddress(address, wanted)) return false;
  for (auto& info : devices()) {
    if (info.radio == radio && info.address == wanted) {
      out = std::move(info);
      return true;
    }
  }
  return false;
}

// One entry per announced service, in service-path order; address and radio stay empty when the
// owning device cannot be read.
std::vector<GattInterface> Model::gattInterfaces() const {
  std::vector<GattInterface> out;
  for (const auto& [servicePath, interfacePath] : gattPaths_) {
    GattInterface g;
    g.path = interfacePath;
    const Props* service = props(servicePath, kServiceInterface);
    std::string devicePath = service ? text(*service, "Device") : std::string();
    if (devicePath.empty()) devicePath = parentOf(servicePath);
    DeviceInfo owner;
    if (deviceInfoOf(devicePath, owner)) {
      g.address = owner.address;
      g.radio = owner.radio;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Linear scan comparing against the lower-cased argument; "" when no announced service has that
// path.
std::string Model::serviceOf(const std::string& interfacePath) const {
  for (const auto& [servicePath, path] : gattPaths_) {
    if (path == lower(interfacePath)) return servicePath;
  }
  return {};
}

// False when the path holds no service interface; services carry no properties, so they are 0.
bool Model::serviceAttribute(const std::string& servicePath, Attribute& out) const {
  const Props* p = props(servicePath, kServiceInterface);
  if (!p) return false;
  out.path = servicePath;
  out.attribute.handle = handleOf(servicePath, *p);
  out.attribute.uuid = lower(text(*p, "UUID"));
  out.attribute.properties = 0;
  return true;
}

// Included paths that are not service objects are skipped.
std::vector<Model::Attribute> Model::includedServices(const std::string& servicePath) const {
  std::vector<Attribute> out;
  const Props* p = props(servicePath, kServiceInterface);
  if (!p) return out;
  for (const auto& included : texts(*p, "Includes")) {
    Attribute a;
    if (serviceAttribute(included, a)) out.push_back(std::move(a));
  }
  return out;
}

// Scans the objects sharing the service path as prefix. A child is one whose Service property
// names the service, or whose parent path is the service when that property is missing. The result
// is sorted by handle.
std::vector<Model::Attribute> Model::characteristics(const std::string& servicePath) const {
  std::vector<Attribute> out;
  for (auto it = objects_.lower_bound(servicePath); it != objects_.end(); ++it) {
    // Siblings that share the prefix, and deeper objects, are filtered out by the owner check
    // below.
    if (it->first.compare(0, servicePath.size(), servicePath) != 0) break;
    const Props* p = props(it->first, kCharacteristicInterface);
    if (!p) continue;
    const std::string owner = text(*p, "Service");
    if (owner.empty() ? parentOf(it->first) != servicePath : owner != servicePath) continue;
    Attribute a;
    a.path = it->first;
    a.attribute.handle = handleOf(it->first, *p);
    a.attribute.uuid = lower(text(*p, "UUID"));
    a.attribute.properties = propertiesOf(texts(*p, "Flags"));
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const Attribute& a, const Attribute& b) {
    return a.attribute.handle < b.attribute.handle;
  });
  return out;
}

// The same scan as characteristics, with the Characteristic property deciding ownership.
std::vector<Model::Attribute> Model::descriptors(const std::string& characteristicPath) const {
  std::vector<Attribute> out;
  for (auto it = objects_.lower_bound(characteristicPath); it != objects_.end(); ++it) {
    if (it->first.compare(0, characteristicPath.size(), characteristicPath) != 0) break;
    const Props* p = props(it->first, kDescriptorInterface);
    if (!p) continue;
    const std::string owner = text(*p, "Characteristic");
    if (owner.empty() ? parentOf(it->first) != characteristicPath : owner != characteristicPath) {
      continue;
    }
    Attribute a;
    a.path = it->first;
    a.attribute.handle = handleOf(it->first, *p);
    a.attribute.uuid = lower(text(*p, "UUID"));
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const Attribute& a, const Attribute& b) {
    return a.attribute.handle < b.attribute.handle;
  });
  return out;
}

// "" when the path holds no descriptor interface.
std::string Model::characteristicOf(const std::string& descriptorPath) const {
  const Props* p = props(descriptorPath, kDescriptorInterface);
  if (!p) return {};
  std::string owner = text(*p, "Characteristic");
  return owner.empty() ? parentOf(descriptorPath) : owner;
}

// Exact, case-sensitive names; null or unlisted names give kErrorGenFailure.
uint32_t errorFromName(const char* name) {
  if (name == nullptr) return hid::kErrorGenFailure;
  struct Entry {
    const char* name;
    uint32_t error;
  };
  static const Entry kErrors[] = {
      {"org.bluez.Error.NotConnected", hid::kErrorDeviceNotConnected},
      {"org.bluez.Error.NotPermitted", hid::kErrorAccessDenied},
      {"org.bluez.Error.NotAuthorized", hid::kErrorAccessDenied},
      {"org.bluez.Error.InvalidArguments", hid::kErrorInvalidParameter},
      {"org.bluez.Error.InvalidValueLength", hid::kErrorInvalidParameter},
      {"org.bluez.Error.InvalidOffset", hid::kErrorInvalidParameter},
      {"org.bluez.Error.NotSupported", kErrorNotSupported},
      {"org.bluez.Error.InProgress", hid::kErrorIoPending},
      {"org.bluez.Error.DoesNotExist", kErrorNotFound},
      {"org.freedesktop.DBus.Error.UnknownObject", kErrorNotFound},
      {"org.freedesktop.DBus.Error.UnknownMethod", kErrorNotFound},
      {"org.freedesktop.DBus.Error.UnknownInterface", kErrorNotFound},
      {"org.freedesktop.DBus.Error.ServiceUnknown", kErrorNotFound},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", kErrorNotFound},
      {"org.freedesktop.DBus.Error.NoReply", hid::kErrorTimeout},
      {"org.freedesktop.DBus.Error.Timeout", hid::kErrorTimeout},
      {"org.freedesktop.DBus.Error.TimedOut", hid::kErrorTimeout},
  };
  for (const auto& e : kErrors) {
    if (std::strcmp(e.name, name) == 0) return e.error;
  }
  return hid::kErrorGenFailure;
}

}  // namespace platform::bluetooth::bluez
