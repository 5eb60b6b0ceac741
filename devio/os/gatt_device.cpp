/*
 * Drives one GATT interface of the vendor service as a hardware device. Opening discovers, once,
 * which characteristics carry I/O and which client configuration descriptors switch notifications
 * on. Writes go to the last I/O characteristic, and notifications from every I/O characteristic
 * come back as fixed-size read reports. mutex_ guards the state; close() and read_unregister()
 * detach state under the lock and make their platform calls after releasing it. A read
 * subscription sets reads_wanted_, so registration happens on open, or at once if the device is
 * already open. The first write after each open enables notifications on the device, and after a
 * time-out the bus relists interfaces to tell whether the device is gone.
 */
#include "devio/os/gatt_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "devio/device_manager.h"
#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/gatt_bus.h"
#include "devio/os/win32_bus.h"

namespace devio {
namespace {

LogContext g_log("GattDevice");

namespace bt = platform::bluetooth;

// Report ids: a notification of at most kShortValueMax bytes gets kShortId as its first byte, and
// a longer one gets kLongId.
constexpr uint8_t kShortId = 0x10;
constexpr uint8_t kLongId = 0x11;
constexpr size_t kShortValueMax = 7;

// "0x1a 0x2b …" of a value, for the log, at most 256 characters.
std::string dump(const char* tag, const std::vector<uint8_t>& value) {
  char line[256];
  // The line starts with a fixed "0x0 " and the tag. Each byte then adds three characters, and the
  // loop stops once four or fewer bytes of room remain, so every entry and the terminator fit.
  int used = std::snprintf(line, sizeof line, "0x%x %s", 0, tag);
  for (uint8_t b : value) {
    if (used < 0 || static_cast<size_t>(used) + 4 >= sizeof line) break;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%02x ", b);
  }
  return line;
}

// Letters for the property bits that are set, each followed by a space; for example, read plus
// notify gives "R N ".
std::string flags_text(uint32_t p) {
  std::string text;
  if (p & bt::kPropBroadcast) text += "B ";
  if (p & bt::kPropRead) text += "R ";
  if (p & bt::kPropWrite) text += "W ";
  if (p & bt::kPropWriteWithoutResponse) text += "WWR ";
  if (p & bt::kPropSignedWrite) text += "SW ";
  if (p & bt::kPropNotify) text += "N ";
  if (p & bt::kPropIndicate) text += "I ";
  if (p & bt::kPropExtended) text += "E ";
  return text;
}

}  // namespace

GattDevice::GattDevice(std::shared_ptr<GattBus> bus, std::weak_ptr<Win32Bus> hid_bus,
                       std::shared_ptr<IWin32System> system, std::string path)
    : bus_(bus), hid_bus_(std::move(hid_bus)), system_(std::move(system)), path_(std::move(path)) {
  DEVIO_LOG(g_log, kLogInfo, "GattDevice constructor");
}

GattDevice::~GattDevice() {
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::~GattDevice enter");
  // Set before close() so that an open_locked reached during teardown refuses instead of
  // reopening.
  destructed_ = true;
  close();
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::~GattDevice exit");
}

std::weak_ptr<IHardwareBus> GattDevice::bus() {
  return bus_.lock();
}

// ---- Open and discovery ----

bool GattDevice::open() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

bool GattDevice::open_locked() {
  if (destructed_) {
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open enter/exit (false, already destructed)");
    return false;
  }
  if (open_) {
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (true, already open)");
    return true;
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::open enter");
  if (path_.empty()) {
    set_error(NoFilePath, "no filepath");
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (false, no filepath)");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "Opening device '%s'", path_.c_str());
  GattHandle handle;
  uint32_t err;
  try {
    // With no gateway, the open fails with platform::hid::kErrorModNotFound instead of calling the
    // platform.
    err = system_ ? system_->BluetoothGATTOpen(path_, handle) : platform::hid::kErrorModNotFound;
  } catch (const DevioException& e) {
    e.store();
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (false, CreateFile failed)");
    return false;
  }
  // Both a nonzero error and an empty handle count as failure; err may be zero in the second case.
  if (err != 0 || !handle) {
    set_error(CreateFileFailed, "CreateFile failed", err);
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (false, CreateFile failed)");
    return false;
  }
  handle_ = handle;
  open_ = true;
  // Discovery and the product id parse happen on the first successful open only; later reopens
  // reuse io_characteristics_, configuration_descriptors_, fixed_length_ and pid_.
  if (gatt_info_read_) {
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open already got GATT info");
  } else {
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open getting GATT info");
    // On discovery failure the half-open state is undone: close_locked detaches the handle and
    // registrations, and release closes them, so open_ is false again.
    if (!discover_locked()) {
      ErrorRecordGuard keep;
      GattHandle h;
      std::vector<uint64_t> r;
      close_locked(h, r);
      release(system_, h, r);
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (false, open_gatt error)");
      return false;
    }
    // "}_dev_vid&02" is 12 characters, so the four vid characters start at p+12 and the four pid
    // characters at p+21, after five more characters. The length check requires the path to extend
    // beyond the pid.
    const size_t p = path_.find("}_dev_vid&02");
    if (p != std::string::npos && path_.size() > p + 25) {
      const std::string vid = path_.substr(p + 12, 4);
      const std::string pid = path_.substr(p + 21, 4);
      DEVIO_LOG(g_log, kLogInfo, "vid is %s and pid is %s", vid.c_str(), pid.c_str());
      char* end = nullptr;
      const unsigned long value = std::strtoul(pid.c_str(), &end, 16);
      // A product id that is not hexadecimal stays unknown.
      if (end == pid.c_str() + pid.size()) pid_ = static_cast<uint16_t>(value);
    }
    gatt_info_read_ = true;
  }
  // A gone HID bus means shutdown: the handle just opened is released and the open fails with
  // ShutDown.
  if (!hid_bus_.lock()) {
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open could not lock bus to register handle");
    GattHandle h;
    std::vector<uint64_t> r;
    close_locked(h, r);
    release(system_, h, r);
    set_error(ShutDown);
    return false;
  }
  // Nothing here asks for an open interface to be let go before its device leaves, so the
  // handle needs no device notification: a removal reaches the bus as an interface removal.
  if (reads_wanted_ && !read_register_locked()) {
    ErrorRecordGuard keep;
    GattHandle h;
    std::vector<uint64_t> r;
    close_locked(h, r);
    release(system_, h, r);
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (false, could not register for read events)");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::open opened dev=%s", path_.c_str());
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::open exit (true)");
  return true;
}

bool GattDevice::discover_locked() {
  // Cleared first so that a repeated discovery keeps no handles from a previous pass.
  io_characteristics_.clear();
  configuration_descriptors_.clear();
  auto& service = *handle_;
  std::vector<bt::GattAttribute> services;
  if (uint32_t err = system_->BluetoothGATTGetServices(service, services); err != 0) {
    DEVIO_LOG(g_log, kLogInfo,
              "GATT     interface has no services (BluetoothGATTGetServices -> %x)", err);
  } else {
    // Services, characteristics and descriptors are each cut to their first 30 entries, and values
    // to 500 bytes.
    if (services.size() > 30) services.resize(30);
    DEVIO_LOG(g_log, kLogInfo, "GATT     interface has %d services",
              static_cast<int>(services.size()));
  }
  for (const auto& s : services) {
    uint16_t short_uuid = 0;
    // short_uuid is reused by the characteristic and descriptor loops below.
    if (bt::shortUuid(s.uuid, short_uuid)) {
      DEVIO_LOG(g_log, kLogInfo, "GATT     service 0x%x attr=%d", short_uuid, s.handle);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "GATT     service %s attr=%d", s.uuid.c_str(), s.handle);
    }
    std::vector<bt::GattAttribute> characteristics;
    if (uint32_t err = system_->BluetoothGATTGetCharacteristics(service, s.handle, characteristics);
        err != 0) {
      DEVIO_LOG(g_log, kLogInfo,
                "GATT         has no characteristics (BluetoothGATTGetCharacteristics -> %x)", err);
      characteristics.clear();
    } else {
      if (characteristics.size() > 30) characteristics.resize(30);
      DEVIO_LOG(g_log, kLogInfo, "GATT         has %d characteristics",
                static_cast<int>(characteristics.size()));
    }
    for (const auto& c : characteristics) {
      const std::string flags = flags_text(c.properties);
      bool selected = false;
      // Only characteristics with a full UUID can match the vendor UUIDs. A match on either one
      // adds the characteristic to io_characteristics_, and the fixed-length one also sets
      // fixed_length_.
      if (bt::shortUuid(c.uuid, short_uuid)) {
        DEVIO_LOG(g_log, kLogInfo, "GATT         characteristic 0x%x attr=%d flags=%s", short_uuid,
                  c.handle, flags.c_str());
      } else {
        DEVIO_LOG(g_log, kLogInfo, "GATT         characteristic %s attr=%d flags=%s",
                  c.uuid.c_str(), c.handle, flags.c_str());
        if (c.uuid == bt::kQrpGattUuid) {
          DEVIO_LOG(g_log, kLogInfo,
                    "GATT             will use this characteristic is QRP GATT I/O (fixed length)");
          io_characteristics_.push_back(c.handle);
          fixed_length_ = true;
          selected = true;
        } else if (c.uuid == bt::kQrpGattVariableUuid) {
          DEVIO_LOG(g_log, kLogInfo,
                    "GATT             will use this characteristic is QRP GATT I/O (variable "
                    "length)");
          io_characteristics_.push_back(c.handle);
          selected = true;
        }
      }
      // Values are read only for the log; nothing below depends on them.
      std::vector<uint8_t> value;
      if (uint32_t err = system_->BluetoothGATTGetCharacteristicValue(service, c.handle, value);
          err != 0) {
        DEVIO_LOG(g_log, kLogInfo,
                  "GATT             has no characteristic value "
                  "(BluetoothGATTGetCharacteristicValue -> %x)",
                  err);
      } else {
        if (value.size() > 500) value.resize(500);
        const std::string text = dump("", value);
        DEVIO_LOG(g_log, kLogInfo, "GATT             has %d byte characteristics value %s",
                  static_cast<int>(value.size()), text.c_str());
      }
      std::vector<bt::GattAttribute> descriptors;
      if (uint32_t err = system_->BluetoothGATTGetDescriptors(service, c.handle, descriptors);
          err != 0) {
        DEVIO_LOG(g_log, kLogInfo,
                  "GATT             has no descriptors (BluetoothGATTGetDescriptors -> %x)", err);
        descriptors.clear();
      } else {
        if (descriptors.size() > 30) descriptors.resize(30);
        DEVIO_LOG(g_log, kLogInfo, "GATT             has %d descriptors",
                  static_cast<int>(descriptors.size()));
      }
      for (const auto& d : descriptors) {
        // type is 2 for a client configuration descriptor and 0 otherwise, and it is used only in
        // the log.
        const bool configuration = d.uuid == bt::kClientConfigurationUuid;
        const int type = configuration ? 2 : 0;
        if (bt::shortUuid(d.uuid, short_uuid)) {
          DEVIO_LOG(g_log, kLogInfo, "GATT             descriptor 0x%x attr=%d type=%d", short_uuid,
                    d.handle, type);
        } else {
          DEVIO_LOG(g_log, kLogInfo, "GATT             descriptor %s attr=%d type=%d",
                    d.uuid.c_str(), d.handle, type);
        }
        std::vector<uint8_t> dvalue;
        if (uint32_t err = system_->BluetoothGATTGetDescriptorValue(service, d.handle, dvalue);
            err != 0) {
          DEVIO_LOG(g_log, kLogInfo,
                    "GATT                 has no descriptor value "
                    "(BluetoothGATTGetDescriptorValue -> %x)",
                    err);
        } else {
          const std::string text = dump("", dvalue);
          DEVIO_LOG(g_log, kLogInfo, "GATT                 has %d byte descriptor value %s",
                    static_cast<int>(dvalue.size()), text.c_str());
          if (configuration && !dvalue.empty()) {
            // In the client configuration value, bit 0 is notifications and bit 1 is indications.
            DEVIO_LOG(g_log, kLogInfo,
                      "GATT                     client configuration notif=%d indication=%d",
                      dvalue[0] & 1, dvalue[0] >> 1 & 1);
          }
        }
        // Only configuration descriptors under a selected I/O characteristic are kept, so
        // read_enable writes only those belonging to the I/O characteristics.
        if (configuration && selected) {
          DEVIO_LOG(g_log, kLogInfo,
                    "GATT                     will use this descriptor to enable QRP GATT");
          configuration_descriptors_.push_back(d.handle);
        }
      }
    }
    std::vector<bt::GattAttribute> included;
    if (uint32_t err = system_->BluetoothGATTGetIncludedServices(service, s.handle, included);
        err != 0) {
      DEVIO_LOG(g_log, kLogInfo,
                "GATT        does not include any services (BluetoothGATTGetIncludedServices -> "
                "%x)",
                err);
    } else {
      DEVIO_LOG(g_log, kLogInfo, "GATT        includes %d services",
                static_cast<int>(included.size()));
    }
  }
  // Both lists must be non-empty: an interface without a vendor I/O characteristic or without its
  // configuration descriptor cannot be used, and open fails.
  if (io_characteristics_.empty() || configuration_descriptors_.empty()) {
    set_error(GeneralFailure, "no QRP GATT characteristic with client configuration");
    return false;
  }
  return true;
}

// ---- Notifications ----

bool GattDevice::read_enable() {
  std::lock_guard lock(mutex_);
  return read_enable_locked();
}

bool GattDevice::read_enable_locked() {
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_enable enter");
  // notifications_enabled_ makes this a once-per-open step. Close and a time-out clear it, so the
  // next write writes the descriptors again.
  if (notifications_enabled_) {
    DEVIO_LOG(g_log, kLogInfo,
              "GattDevice::read_enable exit true, all notifications already enabled");
    return true;
  }
  if (!handle_) {
    set_error(InvalidDeviceHandle, "InvalidDeviceHandle");
    return false;
  }
  // With DeviceManager::gatt_option() set, every descriptor is written with notify false, and
  // write() then stops with Abandoned after this step.
  const bool notify = !DeviceManager::gatt_option();
  for (uint16_t descriptor : configuration_descriptors_) {
    uint32_t err = system_->BluetoothGATTSetDescriptorValue(*handle_, descriptor, notify, false);
    // The first failing descriptor stops the loop. Earlier descriptors stay written and
    // notifications_enabled_ stays false, so the next call writes all of them again.
    if (err != 0) {
      DEVIO_LOG(g_log, kLogInfo,
                "GATT                     error setting notify (BluetoothGATTSetDescriptorValue -> "
                "%x)",
                err);
      set_error(GeneralFailure, "BluetoothGATTSetDescriptorValue failed", err);
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_enable exit");
      return false;
    }
    DEVIO_LOG(g_log, kLogInfo, "GATT                     enabled notifications for attr=%d",
              descriptor);
  }
  notifications_enabled_ = true;
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_enable exit");
  return true;
}

bool GattDevice::read_register() {
  std::lock_guard lock(mutex_);
  return read_register_locked();
}

bool GattDevice::read_register_locked() {
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_register enter");
  if (registrations_active_) return true;
  if (!handle_) {
    set_error(InvalidDeviceHandle, "InvalidDeviceHandle");
    return false;
  }
  // With no I/O characteristics the loop does nothing and the call returns true.
  registrations_active_ = true;
  std::weak_ptr<GattDevice> weak = weak_from_this();
  for (uint16_t characteristic : io_characteristics_) {
    DEVIO_LOG(g_log, kLogInfo, "GATT                     registering attr=%d", characteristic);
    uint64_t id = 0;
    uint32_t err = system_->BluetoothGATTRegisterEvent(
        *handle_, characteristic,
        [weak](uint16_t c, const std::vector<uint8_t>& value) {
          if (auto self = weak.lock()) self->on_value(c, value);
        },
        id);
    if (err != 0) {
      DEVIO_LOG(g_log, kLogInfo,
                "GATT                     error registering event (BluetoothGATTRegisterEvent -> "
                "%x)",
                err);
      set_error(GeneralFailure, "BluetoothGATTRegisterEvent failed", err);
      // On failure the flag drops back, but registrations made before the failing one stay in
      // registrations_, to be unregistered by close or read_unregister.
      registrations_active_ = false;
      break;
    }
    DEVIO_LOG(g_log, kLogInfo, "GATT                     registered reghandle=%llu",
              static_cast<unsigned long long>(id));
    registrations_.push_back(id);
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_register exit");
  return registrations_active_;
}

void GattDevice::read_unregister() {
  std::vector<uint64_t> registrations;
  GattHandle handle;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_unregister enter");
    // Swapped out under the lock, so a concurrent close finds nothing left to unregister twice.
    registrations.swap(registrations_);
    registrations_active_ = false;
    handle = handle_;
  }
  // Outside the lock: unregistering waits for a notification being handed on.
  if (handle) {
    for (uint64_t id : registrations) {
      DEVIO_LOG(g_log, kLogInfo, "GATT                     unregistering handle=%llu",
                static_cast<unsigned long long>(id));
      system_->BluetoothGATTUnregisterEvent(*handle, id);
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::read_unregister exit");
}

void GattDevice::on_value(uint16_t characteristic, const std::vector<uint8_t>& value) {
  if (log_wanted(g_log, kLogInfo)) {
    const std::string text = dump("", value);
    DEVIO_LOG(g_log, kLogInfo, "GATT event type=%d attr=%d size=%d size=%d value=%s", 0,
              characteristic, static_cast<int>(value.size()), static_cast<int>(value.size()),
              text.c_str());
    const std::string line = dump("[R]: ", value);
    DEVIO_LOG(g_log, kLogInfo, "%s", line.c_str());
  }
  // The report is the id byte, then 0xFF only for variable-length characteristics, then the value,
  // zero-padded to kReportSize; length counts the bytes before padding. For example, a 3-byte
  // value on a variable-length characteristic gives kShortId, 0xFF and the 3 bytes, with length 5.
  std::vector<Byte> report;
  report.reserve(kReportSize + 2);
  report.push_back(value.size() <= kShortValueMax ? kShortId : kLongId);
  if (!fixed_length_) report.push_back(0xFF);
  report.insert(report.end(), value.begin(), value.end());
  const unsigned length = static_cast<unsigned>(report.size());
  report.resize(kReportSize, 0);
  Producer<IHardwareDevice::Read>::produce(
      [report = std::move(report), length](IHardwareDevice::Read* s) {
        s->onRead(report, false, 0, length);
      },
      "GattDevice::Read::onRead");
}

// ---- Write ----

void GattDevice::produce_write(const std::vector<Byte>& report, ErrorCode err, uint32_t sys) {
  Producer<IHardwareDevice::Write>::produce(
      [report, err, sys](IHardwareDevice::Write* s) { s->onWrite(report, err, sys); },
      "GattDevice::Write::onWrite");
}

bool GattDevice::write(std::vector<Byte> report, bool blocking) {
  GattHandle handle;
  uint16_t characteristic = 0;
  bool fixed = false;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::write enter");
    // write opens the device on demand; an open failure is reported to Write subscribers with the
    // stored error.
    if (!open_locked()) {
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::write exit (false, open failed)");
      produce_write({}, error_record().err, error_record().sys);
      return false;
    }
    if (!handle_) {
      set_error(InvalidDeviceHandle, "InvalidDeviceHandle");
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::write exit (false, InvalidDeviceHandle)");
      produce_write({}, InvalidDeviceHandle, 0);
      return false;
    }
    if (io_characteristics_.empty()) {
      set_error(InvalidDeviceHandle, "InvalidDeviceHandle");
      DEVIO_LOG(g_log, kLogInfo,
                "GattDevice::write exit (false, InvalidDeviceHandle - no characteristics)");
      produce_write({}, InvalidDeviceHandle, 0);
      return false;
    }
    // Notifications are enabled by the first write on each open, before the size checks.
    if (!read_enable_locked()) {
      DEVIO_LOG(g_log, kLogInfo,
                "GattDevice::on_subscribe exit (false, could not enable read events)");
      return false;
    }
    if (DeviceManager::gatt_option()) {
      set_error(Abandoned, "Abandoned");
      return false;
    }
    // A report must have at least two bytes (report id and device index) and at most kReportSize
    // bytes.
    if (report.size() <= 1) {
      set_error(WriteTooShort, "WriteTooShort");
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::write exit (false, WriteTooShort)");
      produce_write({}, WriteTooShort, 0);
      return false;
    }
    if (report.size() >= kReportSize + 1) {
      set_error(WriteExceedsCollectionSize, "WriteExceedsCollectionSize");
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::write exit (false, WriteExceedsCollectionSize)");
      produce_write({}, WriteExceedsCollectionSize, 0);
      return false;
    }
    // registrations_active_ is set only by read_register, so a blocking write needs a read
    // subscriber on an open device.
    if (blocking && !registrations_active_) {
      set_error(CannotPerformWriteWithoutReadThreadRunning,
                "CannotPerformWriteWithoutReadThreadRunning");
      DEVIO_LOG(g_log, kLogInfo, "GattDevice::write dev=%s", path_.c_str());
      DEVIO_LOG(g_log, kLogInfo,
                "GattDevice::write exit (false, CannotPerformWriteWithoutReadThreadRunning)");
      produce_write({}, CannotPerformWriteWithoutReadThreadRunning, 0);
      return false;
    }
    // Handle, target and mode are copied so that the platform write below runs without mutex_;
    // writes always target the last I/O characteristic found.
    handle = handle_;
    characteristic = io_characteristics_.back();
    fixed = fixed_length_;
  }
  std::vector<uint8_t> value;
  // For example, in fixed mode the report {id, idx, 0x05} becomes kReportSize-1 bytes: idx, 0x05,
  // then zeros.
  if (fixed) {
    // The report padded to its full length, device index first, without the report id.
    report.resize(kReportSize, 0);
    value.assign(report.begin() + 1, report.end());
  } else {
    // From the byte after the device index, trailing zeros left out, one byte at least.
    size_t end = report.size();
    while (end > 3 && report[end - 1] == 0) --end;
    // For example, {id, idx, 0x05, 0, 0} stops end at 3 and gives {0x05}. {id, idx, 0, 0} gives
    // {0}, since end never drops below 3. {id, idx} gives an empty range, so the check below adds
    // one zero byte.
    value.assign(report.begin() + 2, report.begin() + static_cast<long>(std::max<size_t>(end, 2)));
    if (value.empty()) value.push_back(0);
  }
  if (log_wanted(g_log, kLogInfo)) {
    const std::string line = dump("[W]: ", value);
    DEVIO_LOG(g_log, kLogInfo, "%s", line.c_str());
  }
  const uint32_t err =
      system_->BluetoothGATTSetCharacteristicValue(*handle, characteristic, value, !fixed);
  // Write subscribers get the report as sent, padded to full length in fixed mode, together with
  // the outcome.
  if (err != 0) {
    DEVIO_LOG(g_log, kLogInfo, "GATT write failed (BluetoothGATTSetCharacteristicValue -> %x)",
              err);
    set_error(WriteError, "BluetoothGATTSetCharacteristicValue failed", err);
    produce_write(report, WriteError, err);
  } else {
    produce_write(report, NoError, 0);
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::write exit, ret=%d", err == 0 ? 1 : 0);
  return err == 0;
}

// ---- Close ----

void GattDevice::close_locked(GattHandle& handle, std::vector<uint64_t>& registrations) {
  // Only detaches state; the platform calls happen in release, so callers can make them after
  // leaving mutex_.
  notifications_enabled_ = false;
  registrations_active_ = false;
  registrations.swap(registrations_);
  handle = std::move(handle_);
  handle_.reset();
  open_ = false;
}

void GattDevice::release(const std::shared_ptr<IWin32System>& system, GattHandle& handle,
                         std::vector<uint64_t>& registrations) {
  // Nothing is done when an earlier close already took the handle. Registrations are undone before
  // the handle they belong to is closed.
  if (!handle) return;
  for (uint64_t id : registrations) system->BluetoothGATTUnregisterEvent(*handle, id);
  system->BluetoothGATTCloseHandle(*handle);
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::close closed handle %p",
            static_cast<void*>(handle.get()));
  handle.reset();
}

void GattDevice::close() {
  GattHandle handle;
  std::vector<uint64_t> registrations;
  {
    std::lock_guard lock(mutex_);
    DEVIO_LOG(g_log, kLogInfo, "GattDevice::close enter, dev=%s", path_.c_str());
    close_locked(handle, registrations);
  }
  // Outside the lock: unregistering waits for a notification being handed on.
  release(system_, handle, registrations);
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::close exit");
}

// ---- Read subscription ----

bool GattDevice::on_subscribe(IHardwareDevice::Read*) {
  std::lock_guard lock(mutex_);
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::on_subscribe enter");
  // Remembered even while closed, so the next open registers; a device that is already open
  // registers now.
  reads_wanted_ = true;
  if (open_) {
    DEVIO_LOG(g_log, kLogInfo,
              "GattDevice::on_subscribe read, device is open so registering for reads");
    if (!read_register_locked()) {
      DEVIO_LOG(g_log, kLogInfo,
                "GattDevice::on_subscribe exit (false, could not register for read events)");
      return false;
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::on_subscribe exit, true");
  return true;
}

void GattDevice::on_unsubscribe(IHardwareDevice::Read*) {
  // Only the departure of the last Read subscriber clears reads_wanted_; existing registrations
  // remain until read_unregister or close.
  if (Producer<IHardwareDevice::Read>::subscriber_count() != 0) return;
  std::lock_guard lock(mutex_);
  reads_wanted_ = false;
}

// ---- After a time-out ----

bool GattDevice::verify_connection_following_timeout() {
  DEVIO_LOG(g_log, kLogInfo, "GattDevice::verify_connection_following_timeout() enter");
  {
    std::lock_guard lock(mutex_);
    notifications_enabled_ = false;  // the next write configures the device again
  }
  // A bus that is gone cannot relist interfaces, so the connection is assumed intact.
  auto bus = bus_.lock();
  if (!bus) {
    DEVIO_LOG(g_log, kLogInfo,
              "GattDevice::verify_connection_following_timeout could not lock bus");
    DEVIO_LOG(g_log, kLogInfo,
              "GattDevice::verify_connection_following_timeout exit, returning true");
    return true;
  }
  // verify_device_exists relists and, when the path is missing, announces the unplug itself before
  // false comes back here.
  if (bus->verify_device_exists(path_)) {
    DEVIO_LOG(g_log, kLogInfo,
              "GattDevice::verify_connection_following_timeout exit, returning true");
    return true;
  }
  DEVIO_LOG(g_log, kLogWarning,
            "GattDevice::verify_connection_following_timeout returning false (is a zombie)");
  return false;
}

}  // namespace devio
