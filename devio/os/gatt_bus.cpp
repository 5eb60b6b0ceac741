/*
 * Lists the platform's interfaces of the vendor GATT service as GattDevice objects and turns
 * device-change broadcasts for that interface class into onPlug and onUnplug events. lazyStart
 * runs once under start_mutex_: it starts the HID bus for this bus's system_ gateway and registers
 * for interface notifications. devices(), make_device and processDeviceChange all use that gateway
 * afterwards. Devices are built fresh from a lower-cased path each time, so listings and events
 * carry distinct objects that share a path. A device that times out calls back through
 * verify_device_exists, which relists and announces a removal when its path is gone.
 */
#include "devio/os/gatt_bus.h"

#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/device_broadcast.h"
#include "devio/os/gatt_device.h"
#include "devio/os/hid_text.h"
#include "devio/os/win32_bus.h"

namespace devio {
namespace {

LogContext g_log("GattBus");

}  // namespace

GattBus::GattBus(std::weak_ptr<Win32Bus> hid_bus) : hid_bus_(std::move(hid_bus)) {
  DEVIO_LOG(g_log, kLogInfo, "GattBus constructor");
}

GattBus::~GattBus() {
  DEVIO_LOG(g_log, kLogInfo, "GattBus::~GattBus enter");
  // Only a registration that succeeded in lazyStart is undone, and only while the HID bus still
  // exists.
  if (interface_notification_ != 0) {
    if (auto hid = hid_bus_.lock()) hid->unregisterInterfaceNotification(interface_notification_);
  }
  DEVIO_LOG(g_log, kLogInfo, "GattBus::~GattBus exit");
}

bool GattBus::lazyStart() {
  std::lock_guard start(start_mutex_);
  DEVIO_LOG(g_log, kLogInfo, "GattBus::lazyStart enter");
  // started_ is set only at the end of a successful start, so a failed start is tried again on the
  // next call.
  if (started_) {
    DEVIO_LOG(g_log, kLogInfo, "GattBus::lazyStart exit, already started");
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo, "GattBus::lazyStart performing startup");
  auto hid = hid_bus_.lock();
  if (!hid) {
    set_error(ShutDown);
    return false;
  }
  if (!hid->startFor(system_)) return false;
  interface_notification_ = hid->registerInterfaceNotification(InterfaceClass::QrpGatt);
  if (interface_notification_ == 0) {
    // Without it no interface is announced, but those present can still be listed.
    DEVIO_LOG(g_log, kLogInfo, "RegisterDeviceNotification gatt failed, err=%d",
              static_cast<int>(error_record().sys));
  }
  started_ = true;
  return true;
}

bool GattBus::on_subscribe(PlugUnplug*) {
  DEVIO_LOG(g_log, kLogInfo, "GattBus::on_subscribe enter");
  try {
    // The boolean result is not checked: only a DevioException refuses the subscription, after
    // being stored for the caller.
    lazyStart();
  } catch (const DevioException& e) {
    e.store();
    DEVIO_LOG(g_log, kLogWarning, "GattBus::on_subscribe exception");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "GattBus::on_subscribe exit");
  return true;
}

std::shared_ptr<IHardwareDevice> GattBus::make_device(const std::string& path) {
  std::shared_ptr<IWin32System> system;
  {
    std::lock_guard start(start_mutex_);
    // Copied under start_mutex_ because lazyStart writes system_ under the same lock.
    system = system_;
  }
  // Each call builds a new GattDevice; nothing is cached by path.
  return std::make_shared<GattDevice>(shared_from_this(), hid_bus_, system, path);
}

std::vector<std::shared_ptr<IHardwareDevice>> GattBus::devices() {
  DEVIO_LOG(g_log, kLogInfo, "GattBus::devices enter");
  std::vector<std::shared_ptr<IHardwareDevice>> result;
  try {
    if (lazyStart()) {
      std::shared_ptr<IWin32System> system;
      {
        std::lock_guard start(start_mutex_);
        system = system_;
      }
      DEVIO_LOG(g_log, kLogInfo, "Bluetooth - find_interfaces %s", "GUID_QRPGATT");
      std::vector<platform::bluetooth::GattInterface> interfaces;
      if (uint32_t err = system->BluetoothGATTEnumerateInterfaces(interfaces); err != 0) {
        DEVIO_LOG(g_log, kLogInfo, "Bluetooth - SetupDiGetDeviceInterfaceDetail error %d",
                  static_cast<int>(err));
      }
      DEVIO_LOG(g_log, kLogInfo, "Bluetooth - find_interfaces exit (found %d)",
                static_cast<int>(interfaces.size()));
      for (const auto& g : interfaces) {
        // Paths are lower-cased here and in processDeviceChange, so verify_device_exists can
        // compare them as plain strings.
        auto device = make_device(ascii_lower(g.path));
        // Opening runs GATT discovery, so only interfaces exposing a vendor I/O characteristic
        // with a client configuration descriptor are listed; the probe handle is closed at once.
        if (device->open()) {
          device->close();
          result.push_back(device);
          DEVIO_LOG(g_log, kLogInfo, "GattBus::EnumerateInterfaces adding device to list");
        } else {
          DEVIO_LOG(g_log, kLogInfo,
                    "GattBus::EnumerateInterfaces ignoring device it could not open");
        }
      }
    }
  } catch (const DevioException& e) {
    DEVIO_LOG(g_log, kLogInfo, "GattBus::devices exception");
    // A partial list is dropped, so an exception yields no devices rather than some.
    result.clear();
  }
  // A machine without the vendor's devices, or without Bluetooth, is no failure of this bus.
  if (result.empty()) clear_error();
  DEVIO_LOG(g_log, kLogInfo, "GattBus::devices exit, returning %d devices",
            static_cast<int>(result.size()));
  return result;
}

void GattBus::processDeviceChange(unsigned long code, const void* header_pointer) {
  const auto* header = static_cast<const DeviceBroadcast*>(header_pointer);
  if (header == nullptr) {
    DEVIO_LOG(g_log, kLogWarning, "GattBus ignoring WM_DEVICECHANGE without header, ");
    return;
  }
  switch (code) {
    case kDbtDeviceArrival:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT_DEVICEARRIVAL");
      break;
    case kDbtDeviceQueryRemove:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT_DEVICEQUERYREMOVE");
      break;
    case kDbtDeviceQueryRemoveFailed:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT_DEVICEQUERYREMOVEFAILED");
      break;
    case kDbtDeviceRemovePending:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT_DEVICEREMOVEPENDING");
      break;
    case kDbtDeviceRemoveComplete:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT_DEVICEREMOVECOMPLETE");
      break;
    default:
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange DBT=%d", static_cast<int>(code));
      return;
  }
  // Only interface broadcasts of the vendor GATT class produce events. For example, a removal of
  // an Hid-class interface passes the switch but returns before make_device.
  const bool ours = header->type == DeviceBroadcast::Type::DeviceInterface &&
                    header->interface_class == InterfaceClass::QrpGatt;
  // Fails during destruction, when no event should be produced.
  auto self = weak_from_this().lock();
  // A failed query-remove means the interface stays, so it is announced as arriving again. The
  // three other removal codes all fall through to the unplug path.
  if (code == kDbtDeviceArrival || code == kDbtDeviceQueryRemoveFailed) {
    if (header->type != DeviceBroadcast::Type::DeviceInterface) {
      DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange arrive type=%d",
                static_cast<int>(header->type));
      return;
    }
    DEVIO_LOG(g_log, kLogInfo,
              "GattBus::processDeviceChange arrive type=DBT_DEVTYP_DEVICEINTERFACE");
    if (!ours || !self) return;
    auto device = make_device(ascii_lower(header->path));
    DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange arrive producing onPlug event");
    produce([device](PlugUnplug* s) { s->onPlug(device); }, "GattBus::PlugUnplug::onPlug");
    return;
  }
  // Handle broadcasts are only logged, since GattDevice registers no handle notification.
  if (header->type == DeviceBroadcast::Type::Handle) {
    DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange remove type=DBT_DEVTYP_HANDLE");
  } else if (header->type == DeviceBroadcast::Type::DeviceInterface) {
    DEVIO_LOG(g_log, kLogInfo,
              "GattBus::processDeviceChange remove type=DBT_DEVTYP_DEVICEINTERFACE");
    if (!ours || !self) return;
    auto device = make_device(ascii_lower(header->path));
    DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange remove producing onUnplug event");
    produce([device](PlugUnplug* s) { s->onUnplug(device); }, "GattBus::PlugUnplug::onUnplug");
  } else {
    DEVIO_LOG(g_log, kLogInfo, "GattBus::processDeviceChange remove type=%d",
              static_cast<int>(header->type));
  }
}

bool GattBus::verify_device_exists(const std::string& path) {
  // Relists through devices(), which opens each interface, so this check costs a full enumeration
  // and discovery.
  for (const auto& device : devices()) {
    if (device->path() == path) {
      DEVIO_LOG(g_log, kLogInfo, "GattBus::verify_device_exists - device is present: %s",
                path.c_str());
      return true;
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "GattBus::verify_device_exists - device was lost: %s", path.c_str());
  // A lost path is announced as unplugged so that subscribers drop the device.
  read_failed_with_disconnect_error(path);
  return false;
}

void GattBus::read_failed_with_disconnect_error(const std::string& path) {
  if (!weak_from_this().lock()) return;
  auto device = make_device(path);
  DEVIO_LOG(g_log, kLogInfo, "GattBus::read_failed_with_disconnect_error producing onUnPlug event");
  produce([device](PlugUnplug* s) { s->onUnplug(device); }, "GattBus::PlugUnplug::onUnplug");
}

}  // namespace devio
