/*
 * Implements IWin32System by handing each call to a HID or Bluetooth backend, or to the Device or
 * GattService object the caller passes in. Backends come from the constructor when given, or else
 * from the process on every call through hid() and bluetooth(). When no backend is available, or a
 * backend-level call returns kErrorModNotFound, the caller gets a PlatformLibraryMissing
 * DevioException instead of a code. The path lookups enumerate every HID collection and compare
 * paths and ids in lower case. Each Bluetooth notification is remembered with the backend that
 * issued it, so that it can be ended on that same backend.
 */
#include "devio/os/win32_system.h"

#include <atomic>
#include <mutex>

#include "devio/devio_exception.h"
#include "devio/log.h"
#include "devio/os/hid_text.h"

namespace devio {
namespace {

// Tag for this file's DEVIO_LOG lines.
LogContext g_log("Win32System");

// A backend that cannot serve is what a missing system library was: the caller learns it
// as an exception and may try again later.
[[noreturn]] void throw_library_missing(uint32_t sys) {
  // Every HID-side absence throws this one message, whether the backend object is missing or it
  // answered kErrorModNotFound; sys is carried as the system code.
  throw DevioException(PlatformLibraryMissing, "LoadLibrary hid.dll failed", sys);
}

// Only kErrorModNotFound becomes an exception. Zero and every other failure come back unchanged,
// so callers still test the result as a plain error code.
uint32_t check_backend(uint32_t err) {
  if (err == platform::hid::kErrorModNotFound) throw_library_missing(err);
  return err;
}

// gatt chooses which library the message names: the GATT calls pass true, while the radio,
// device-info and notification calls pass false.
[[noreturn]] void throw_bluetooth_missing(bool gatt, uint32_t sys) {
  throw DevioException(
      PlatformLibraryMissing,
      gatt ? "LoadLibrary BluetoothApis.dll failed" : "LoadLibrary bthprops.cpl failed", sys);
}

// The Bluetooth counterpart of check_backend: any other code, zero included, comes back unchanged.
uint32_t check_bluetooth(uint32_t err, bool gatt) {
  if (err == platform::hid::kErrorModNotFound) throw_bluetooth_missing(gatt, err);
  return err;
}

namespace bt = platform::bluetooth;

}  // namespace

// backend_ and bluetooth_ stay empty and given_ stays false, so both accessors fall back to the
// process-wide backends.
Win32System::Win32System() = default;

// given_ is set even when bluetooth is null, so bluetooth() then throws instead of reaching
// bt::backend().
Win32System::Win32System(std::shared_ptr<platform::hid::Backend> backend,
                         std::shared_ptr<platform::bluetooth::Backend> bluetooth)
    : backend_(std::move(backend)), bluetooth_(std::move(bluetooth)), given_(true) {}

Win32System::~Win32System() = default;

std::shared_ptr<platform::hid::Backend> Win32System::hid() {
  // Fetched on every call, like an entry point: nothing is cached but what was given.
  auto b = backend_ ? backend_ : platform::hid::backend();
  // A null process backend is reported exactly like a missing library, with kErrorModNotFound as
  // the code.
  if (!b) throw_library_missing(platform::hid::kErrorModNotFound);
  return b;
}

std::shared_ptr<platform::bluetooth::Backend> Win32System::bluetooth(bool gatt) {
  // Given backends that lack a Bluetooth one yield nullptr here, so this instance never reaches
  // the process's Bluetooth stack.
  auto b = bluetooth_ ? bluetooth_ : (given_ ? nullptr : bt::backend());
  if (!b) throw_bluetooth_missing(gatt, platform::hid::kErrorModNotFound);
  return b;
}

uint32_t Win32System::enumerate_interfaces(std::vector<platform::hid::CollectionInfo>& out) {
  return check_backend(hid()->enumerate(out));
}

// out is left untouched on failure. On success it takes ownership of the opened Device inside a
// HidHandle.
uint32_t Win32System::CreateFileW(const std::string& path, HidHandle& out) {
  std::unique_ptr<platform::hid::Device> device;
  uint32_t err = check_backend(hid()->open(path, device));
  if (err == 0) out = HidHandle(std::move(device));
  return err;
}

// Unlike the backend-level calls, these per-device calls pass through no check_backend, so any
// code the Device returns reaches the caller as is.
uint32_t Win32System::HidD_GetAttributes(platform::hid::Device& device,
                                         platform::hid::Attributes& out) {
  return device.getAttributes(out);
}

uint32_t Win32System::HidP_GetCaps(platform::hid::Device& device, platform::hid::Caps& out) {
  return device.getCaps(out);
}

uint32_t Win32System::HidD_GetProductString(platform::hid::Device& device, std::string& out) {
  return device.getProductString(out);
}

// The parent id is lower-cased so that it compares equal to the lower-cased ids the setupdi
// lookups produce. out is untouched on failure.
uint32_t Win32System::CM_Get_Parent(platform::hid::Device& device, std::string& out) {
  std::string parent;
  uint32_t err = device.getParentId(parent);
  if (err == 0) out = ascii_lower(parent);
  return err;
}

uint32_t Win32System::ReadFile(platform::hid::Device& device, std::vector<uint8_t>& report,
                               std::chrono::milliseconds timeout, const platform::Event* stop) {
  return device.read(report, timeout, stop);
}

bool Win32System::read_failed_for_good(platform::hid::Device& device) {
  return device.readFailedForGood();
}

uint32_t Win32System::WriteFile(platform::hid::Device& device, const std::vector<uint8_t>& report,
                                std::chrono::milliseconds timeout) {
  return device.write(report, timeout);
}

void Win32System::CloseHandle(platform::hid::Device& device) {
  device.close();
}

uint32_t Win32System::RegisterDeviceNotificationW(platform::hid::HotplugCallback callback,
                                                  uint64_t& id) {
  return check_backend(hid()->subscribe(std::move(callback), id));
}

// hid() is fetched afresh here, so this throws PlatformLibraryMissing if no backend is available
// at the time of the call.
void Win32System::UnregisterDeviceNotification(uint64_t id) {
  hid()->unsubscribe(id);
}

// Returns the lower-cased parent id of the collection whose lower-cased instance id equals
// instance. instance itself is not lowered, so only a lower-case argument can match. When nothing
// matches, or enumeration fails, instance comes back unchanged. A missing backend escapes as the
// DevioException from enumerate_interfaces.
std::string Win32System::setupdi_parent(const std::string& instance) {
  DEVIO_LOG(g_log, kLogInfo, "setupdi_parent enter, instance=%s", instance.c_str());
  if (instance.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "setupdi_parent exit, returning empty instance for empty instance");
    return {};
  }
  std::string result = instance;
  std::vector<platform::hid::CollectionInfo> all;
  if (enumerate_interfaces(all) == 0) {
    for (const auto& c : all) {
      // The first collection that matches wins.
      if (ascii_lower(c.instanceId) == instance) {
        result = ascii_lower(c.parentId);
        break;
      }
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "setupdi_parent exit, instance=%s", result.c_str());
  return result;
}

// Both sides are lowered before comparing, so any case matches. Unlike setupdi_parent, a miss
// returns an empty string rather than the argument.
std::string Win32System::setupdi_instance_from_path(const std::string& path) {
  DEVIO_LOG(g_log, kLogInfo, "setupdi_instance_from_path enter, path=%s", path.c_str());
  if (path.empty()) {
    DEVIO_LOG(g_log, kLogInfo,
              "setupdi_instance_from_path exit, returning empty instance for empty path");
    return {};
  }
  std::string result;
  std::vector<platform::hid::CollectionInfo> all;
  if (enumerate_interfaces(all) == 0) {
    for (const auto& c : all) {
      if (ascii_lower(c.path) == ascii_lower(path)) {
        result = ascii_lower(c.instanceId);
        break;
      }
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "setupdi_instance_from_path exit, instance=%s", result.c_str());
  return result;
}

// ---- Bluetooth ----

uint32_t Win32System::BluetoothFindRadios(std::vector<bt::Radio>& out) {
  // Goes through bluetooth(false), so a missing backend throws with the non-GATT library message.
  return check_bluetooth(bluetooth(false)->radios(out), false);
}

uint32_t Win32System::BluetoothGetDeviceInfo(const std::string& radio, const std::string& address,
                                             bt::DeviceInfo& out) {
  uint32_t err = check_bluetooth(bluetooth(false)->deviceInfo(radio, address, out), false);
  // A miss on a radio that is actually present is turned into success. out is reset, and it
  // carries only the normalised address and the radio id.
  if (err == bt::kErrorNotFound) {
    // A present radio that does not know the address: nothing remembered, not connected.
    std::vector<bt::Radio> radios;
    // This second radios() call is not checked, so its failure simply leaves the original
    // kErrorNotFound as the result.
    if (bluetooth(false)->radios(radios) == 0) {
      for (const auto& r : radios) {
        if (r.id != radio) continue;
        out = bt::DeviceInfo();
        bt::normaliseAddress(address, out.address);
        out.radio = radio;
        return 0;
      }
    }
  }
  return err;
}

uint32_t Win32System::BluetoothRegisterNotification(bt::EventCallback callback, uint64_t& id) {
  auto b = bluetooth(false);
  const uint32_t err = check_bluetooth(b->subscribe(std::move(callback), id), false);
  if (err == 0) {
    // Ended on the backend it was made on, even if the process changed backends meanwhile.
    std::lock_guard lock(subscriptions_mutex_);
    // b is the backend in use at subscription time, not whatever hid() or bluetooth() would return
    // later.
    subscriptions_[id] = b;
  }
  return err;
}

void Win32System::BluetoothUnregisterNotification(uint64_t id) {
  std::shared_ptr<bt::Backend> b;
  {
    std::lock_guard lock(subscriptions_mutex_);
    auto it = subscriptions_.find(id);
    // An unknown id returns without any backend call. The entry is erased before unsubscribe runs,
    // so a repeated call with the same id does nothing.
    if (it == subscriptions_.end()) return;
    b = std::move(it->second);
    subscriptions_.erase(it);
  }
  b->unsubscribe(id);
}

// Tries each source in turn. First the path is parsed as a HID physical id. Then the HID
// collections are searched for a lower-cased match on path, instance id or parent id. Next come
// the GATT interfaces, but only for paths that contain the vendor service's UUID. Last, the
// address is read from the path itself.
uint32_t Win32System::BluetoothDeviceOfPath(const std::string& path, bt::HidLink& out) {
  if (bt::parseHidPhysicalId(path, out)) return 0;
  const std::string wanted = ascii_lower(path);
  std::vector<platform::hid::CollectionInfo> all;
  // A failed or throwing enumeration only empties the list, so the GATT steps still run.
  try {
    if (enumerate_interfaces(all) != 0) all.clear();
  } catch (const DevioException&) {
    all.clear();  // no HID here: it can still be a GATT interface
  }
  for (const auto& c : all) {
    if (ascii_lower(c.path) == wanted || ascii_lower(c.instanceId) == wanted ||
        ascii_lower(c.parentId) == wanted) {
      // The first HID match decides the answer: if hidLink rejects it, the result is
      // kErrorNotFound and the GATT steps are never tried.
      return bt::hidLink(c, out) ? 0 : bt::kErrorNotFound;
    }
  }
  // Only a path of the vendor service's shape is worth asking the Bluetooth stack about.
  if (wanted.find(std::string("#{") + bt::kQrpGattUuid + "}") == std::string::npos) {
    return bt::kErrorNotFound;
  }
  // Picks the backend the same way bluetooth() does, but without throwing: with no backend the
  // interface list is simply empty.
  std::shared_ptr<bt::Backend> b = bluetooth_ ? bluetooth_ : (given_ ? nullptr : bt::backend());
  std::vector<bt::GattInterface> interfaces;
  if (!b || b->gattInterfaces(interfaces) != 0) interfaces.clear();
  for (const auto& g : interfaces) {
    if (ascii_lower(g.path) != wanted) continue;
    bt::HidLink link;
    link.address = g.address;
    std::vector<bt::Radio> radios;
    if (b->radios(radios) == 0) {
      for (const auto& r : radios) {
        // If the radio lookup fails, or no radio has g.radio as its id, radioAddress keeps its
        // default value.
        if (r.id == g.radio) link.radioAddress = r.address;
      }
    }
    out = std::move(link);
    return 0;
  }
  // Not there now (a device out of range): its path still names it.
  bt::HidLink link;
  // Succeeds with only the address set; radioAddress stays at its default.
  if (!bt::gattPathAddress(wanted, link.address)) return bt::kErrorNotFound;
  out = std::move(link);
  return 0;
}

// bluetooth(true) makes a missing backend name the GATT library.
uint32_t Win32System::BluetoothGATTEnumerateInterfaces(std::vector<bt::GattInterface>& out) {
  return check_bluetooth(bluetooth(true)->gattInterfaces(out), true);
}

// Like CreateFileW, out is set only on success.
uint32_t Win32System::BluetoothGATTOpen(const std::string& path, GattHandle& out) {
  std::unique_ptr<bt::GattService> service;
  uint32_t err = check_bluetooth(bluetooth(true)->openGatt(path, service), true);
  if (err == 0) out = GattHandle(std::move(service));
  return err;
}

uint32_t Win32System::BluetoothGATTGetServices(bt::GattService& service,
                                               std::vector<bt::GattAttribute>& out) {
  return service.services(out);
}

uint32_t Win32System::BluetoothGATTGetIncludedServices(bt::GattService& service, uint16_t handle,
                                                       std::vector<bt::GattAttribute>& out) {
  return service.includedServices(handle, out);
}

uint32_t Win32System::BluetoothGATTGetCharacteristics(bt::GattService& service, uint16_t handle,
                                                      std::vector<bt::GattAttribute>& out) {
  return service.characteristics(handle, out);
}

uint32_t Win32System::BluetoothGATTGetDescriptors(bt::GattService& service, uint16_t handle,
                                                  std::vector<bt::GattAttribute>& out) {
  return service.descriptors(handle, out);
}

uint32_t Win32System::BluetoothGATTGetCharacteristicValue(bt::GattService& service, uint16_t handle,
                                                          std::vector<uint8_t>& out) {
  return service.readValue(handle, out);
}

uint32_t Win32System::BluetoothGATTGetDescriptorValue(bt::GattService& service, uint16_t handle,
                                                      std::vector<uint8_t>& out) {
  return service.readDescriptor(handle, out);
}

uint32_t Win32System::BluetoothGATTSetDescriptorValue(bt::GattService& service, uint16_t handle,
                                                      bool notify, bool indicate) {
  return service.setClientConfiguration(handle, notify, indicate);
}

uint32_t Win32System::BluetoothGATTRegisterEvent(bt::GattService& service, uint16_t characteristic,
                                                 bt::ValueCallback callback, uint64_t& id) {
  return service.subscribeValue(characteristic, std::move(callback), id);
}

uint32_t Win32System::BluetoothGATTUnregisterEvent(bt::GattService& service, uint64_t id) {
  service.unsubscribeValue(id);
  // Always reports success; whatever happened in unsubscribeValue is not reflected here.
  return 0;
}

uint32_t Win32System::BluetoothGATTSetCharacteristicValue(bt::GattService& service, uint16_t handle,
                                                          const std::vector<uint8_t>& value,
                                                          bool withoutResponse) {
  return service.writeValue(handle, value, withoutResponse);
}

void Win32System::BluetoothGATTCloseHandle(bt::GattService& service) {
  service.close();
}

}  // namespace devio
