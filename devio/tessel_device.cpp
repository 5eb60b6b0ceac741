/*
 * Carries one paired slot's traffic over its receiver bus. Writes stamp the slot's device index
 * into byte 1 and go out through the bus. The bus pushes reads, writes and link changes back in
 * through connect, disconnect and the deliver methods, which republish them to this device's own
 * subscribers. The bus is held weakly: once it is gone, calls that need it fail or return an empty
 * value, most of them after recording DeviceRemoved.
 */
#include "devio/tessel_device.h"

#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/qrp10_command.h"
#include "devio/tessel_bus.h"

namespace devio {
namespace {

LogContext g_log("TesselDevice");
std::atomic<int> g_instances{0};

constexpr size_t kDeviceIndexByte = 1;

// Names a slot after its receiver: receiver path P and slot 2 give "P:2". With the bus already
// gone, the receiver part is empty, giving ":2".
std::string slot_path(const std::weak_ptr<TesselBus>& bus, int slot_index) {
  std::string receiver;
  if (auto b = bus.lock()) receiver = b->hardware_device()->path();
  return receiver + ":" + std::to_string(slot_index);
}

}  // namespace

TesselDevice::TesselDevice(std::weak_ptr<TesselBus> bus, int slot_index, uint16_t product_id,
                           bool connected)
    : bus_(std::move(bus)),
      slot_index_(slot_index),
      product_id_(product_id),
      path_(slot_path(bus_, slot_index)),
      connected_(connected) {
  const int now = ++g_instances;
  DEVIO_LOG(g_log, kLogDebug, "TesselDevice::TesselDevice(qid = %04x). Number of instances now: %d",
            product_id_, now);
}

TesselDevice::~TesselDevice() {
  const int now = --g_instances;
  DEVIO_LOG(g_log, kLogDebug,
            "TesselDevice::~TesselDevice(qid = %04x). Number of instances now: %d", product_id_,
            now);
}

int TesselDevice::instances() {
  return g_instances.load();
}

// The temporary shared_ptr only converts the bus to its IHardwareBus base; the returned weak_ptr
// shares the bus's control block and expires with it.
std::weak_ptr<IHardwareBus> TesselDevice::bus() {
  return std::shared_ptr<IHardwareBus>(bus_.lock());
}

// A null result has already recorded DeviceRemoved with `what`, so callers only need to return
// false.
std::shared_ptr<TesselBus> TesselDevice::bus_or_fail(const char* what) {
  auto bus = bus_.lock();
  if (!bus) set_error(DeviceRemoved, what);
  return bus;
}

bool TesselDevice::write(std::vector<Byte> report, bool blocking) {
  // Byte 1 carries the device index: a report without it has nowhere to go.
  if (report.size() <= kDeviceIndexByte) {
    DEVIO_LOG(g_log, kLogError, "TesselDevice::write() report of %d bytes is too short",
              static_cast<int>(report.size()));
    set_error(WriteTooShort, "TesselDevice::write() report too short!");
    return false;
  }
  // This is stamped before the other checks. Slot 0 goes out as device index 1 and slot 5 as 6,
  // matching device_index().
  report[kDeviceIndexByte] = static_cast<Byte>(slot_index_ + 1);
  auto bus = bus_or_fail("TesselDevice::write() device removed!");
  if (!bus) return false;
  if (!connected_.load()) {
    set_error(NotConnected, "TesselDevice::write() not connected!");
    return false;
  }
  // This is cleared before sending, so verify_connection_following_timeout() only reports a
  // disconnect() that came after this write got past its checks.
  disconnected_since_last_write_.store(false);
  if (!bus->sendCommand(report, blocking)) {
    DEVIO_LOG(g_log, kLogError, "TesselDevice::write() sbus->sendCommand failed!");
    return false;
  }
  return true;
}

std::string TesselDevice::name() {
  // The mutex keeps concurrent callers from each asking the receiver; the first non-empty read is
  // kept for the life of the object.
  std::lock_guard lock(name_mutex_);
  if (name_read_) return name_;
  auto bus = bus_.lock();
  if (!bus) {
    set_error(DeviceRemoved, "TesselDevice::name() device removed!");
    // This is always empty here, because name_ is only filled together with name_read_, which
    // returned above.
    return name_;
  }
  std::string read;
  if (!QRP10Command::read_receiver_paired_device_name(bus.get(), slot_index_, &read)) {
    DEVIO_LOG(g_log, kLogError, "TesselDevice::name() could not read the name, err=%d",
              static_cast<int>(error_record().err));
    read.clear();
  }
  // An empty name is asked for again next time.
  if (!read.empty()) {
    name_ = read;
    name_read_ = true;
  }
  return read;
}

int TesselDevice::hardware_query() {
  auto bus = bus_.lock();
  // Returns 0 when the bus is gone; otherwise the receiver's transport answers, since this device
  // has none of its own.
  return bus ? bus->hardware_device()->hardware_query() : 0;
}

// Returns false only when disconnect() has run since the last write() passed its checks.
bool TesselDevice::verify_connection_following_timeout() {
  DEVIO_LOG(g_log, kLogDebug, "TesselDevice::verify_connection_following_timeout() enter");
  if (disconnected_since_last_write_.load()) {
    DEVIO_LOG(g_log, kLogInfo,
              "TesselDevice::verify_connection_following_timeout() exit, returning false "
              "(disconnected since last write)");
    return false;
  }
  DEVIO_LOG(g_log, kLogDebug,
            "TesselDevice::verify_connection_following_timeout() exit, returning true");
  return true;
}

// ---- Configuration handling on the receiver ----

bool TesselDevice::set_software_present() {
  // These three only forward to the bus, which owns the receiver registers shared by every slot.
  auto bus = bus_or_fail("TesselDevice::set_software_present() device removed!");
  return bus && bus->set_software_present();
}

bool TesselDevice::set_slot_configured() {
  auto bus = bus_or_fail("TesselDevice::set_slot_configured() device removed!");
  return bus && bus->set_slot_configured(slot_index_);
}

bool TesselDevice::clear_software_present() {
  auto bus = bus_or_fail("TesselDevice::clear_software_present() device removed!");
  return bus && bus->clear_software_present();
}

// ---- From the receiver bus ----

void TesselDevice::connect() {
  // The flag is set before the event, so a handler already sees connected() as true.
  connected_.store(true);
  // weak_from_this fails while no shared_ptr owns this object. The flag still changes, but no
  // event goes out.
  if (auto self = weak_from_this().lock()) {
    DEVIO_LOG(g_log, kLogDebug, "   -- producing IHardwareDevice::Connect::onConnect()");
    Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onConnect(self); },
        "TesselDevice::Connect::onConnect");
  } else {
    DEVIO_LOG(g_log, kLogDebug,
              "   -- not producing IHardwareDevice::Connect::onConnect(), no from_this");
  }
}

void TesselDevice::disconnect() {
  connected_.store(false);
  disconnected_since_last_write_.store(true);
  if (auto self = weak_from_this().lock()) {
    DEVIO_LOG(g_log, kLogDebug, "   -- producing IHardwareDevice::Connect::onDisconnect()");
    Producer<IHardwareDevice::Connect>::produce(
        [self](IHardwareDevice::Connect* s) { s->onDisconnect(self); },
        "TesselDevice::Connect::onDisconnect");
  } else {
    DEVIO_LOG(g_log, kLogDebug,
              "   -- not producing IHardwareDevice::Connect::onDisconnect(), no from_this");
  }
}

// The report is captured by value, so it stays valid whenever a subscriber runs, independent of
// the caller's buffer.
void TesselDevice::deliver_read(const std::vector<Byte>& report, unsigned error, unsigned length) {
  // The report came through a receiver: its byte 1 is our device index, not 0xFF.
  Producer<IHardwareDevice::Read>::produce(
      [report, error, length](IHardwareDevice::Read* s) { s->onRead(report, true, error, length); },
      "TesselDevice::Read::onRead");
}

void TesselDevice::deliver_write(const std::vector<Byte>& report, ErrorCode err, unsigned sys) {
  Producer<IHardwareDevice::Write>::produce(
      [report, err, sys](IHardwareDevice::Write* s) { s->onWrite(report, err, sys); },
      "TesselDevice::Write::onWrite");
}

// Returns false when the bus is gone or cannot follow the receiver transport's writes.
bool TesselDevice::on_subscribe(IHardwareDevice::Write*) {
  auto bus = bus_or_fail("TesselDevice::on_subscribe() device removed!");
  return bus && bus->subscribe_transport_writes();
}

}  // namespace devio
