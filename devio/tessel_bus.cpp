/*
 * Drives a multi-slot receiver. It turns the receiver's notification reports, which arrive on the
 * read thread, into arrival, removal and link changes for one TesselDevice per slot, and routes
 * other per-slot reads and writes to that device. Receiver registers are changed with synchronous
 * commands under register_mutex_, and atomic flags cache what has already been written.
 * Enumeration asks the receiver to replay its arrivals while enumerating_ is set, then counts the
 * distinct slots that arrived. slots_ and statuses_ are guarded by device_mutex_ and
 * arrival_counts_ by arrival_mutex_, and events are produced only after those locks are released.
 */
#include "devio/tessel_bus.h"

#include <algorithm>

#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/qrp10_command.h"
#include "devio/report.h"
#include "devio/tessel_device.h"
#include "platform/usb_ids.h"

namespace devio {
namespace {

LogContext g_log("TesselBus");
// Counts live TesselBus objects across the process, for instances() and the debug log.
std::atomic<int> g_instances{0};

constexpr size_t kNotificationLength = 7;  // shorter reads are not decoded
// Short-register answers must be at least this long because the three register bytes are read from
// offsets 4 to 6.
constexpr size_t kShortAnswerLength = 7;
constexpr size_t kStatusAnswerLength = 10;
// Slot statuses start at byte 4 of the long-register answer, so a 10-byte answer carries at most 6
// of them.
constexpr size_t kStatusStart = 4;

// Receiver registers.
constexpr Byte kNotificationRegister = 0x00;
constexpr Byte kSlotConfiguredRegister = 0x03;
constexpr Byte kPairingLockRegister = 0xB2;
constexpr Byte kSlotStatusRegister = 0xB3;
constexpr Byte kOpenLock = 0x01;
constexpr Byte kCloseLock = 0x02;

// Notifications (byte 2).
constexpr Byte kDeviceUnpaired = 0x40;
constexpr Byte kDeviceConnection = 0x41;
constexpr Byte kLockChange = 0x4A;
constexpr Byte kUnpairedReason = 0x02;  // byte 3 of an unpairing
constexpr Byte kLinkNotEstablished = 0x40;

}  // namespace

// Maps a receiver product id to its Kind. Three ids share one Kind. Any id not listed gives
// nullopt, so the caller can tell this receiver is not handled here.
std::optional<TesselBus::Kind> TesselBus::kind_of(uint16_t pid) {
  namespace ids = platform::usb_ids;
  if (pid == ids::kReceiverKindA) return Kind{6, 4};
  if (pid == ids::kReceiverKindB) return Kind{2, 4};
  if (pid == ids::kReceiverKindC) return Kind{2, 10};
  if (pid == ids::kReceiverPid || pid == ids::kReceiverKindD2 || pid == ids::kReceiverKindD3) {
    return Kind{1, 12};
  }
  return std::nullopt;
}

// slot_count sizes both vectors, so index i of slots_ and of statuses_ describe the same receiver
// slot. Every slot starts empty and every status 0.
TesselBus::TesselBus(int slot_count, int protocol_type, std::weak_ptr<IDeviceManager> manager,
                     std::shared_ptr<IHardwareDevice> receiver)
    : Device(std::move(manager), std::move(receiver)),
      slot_count_(slot_count),
      protocol_type_(protocol_type),
      slots_(static_cast<size_t>(slot_count)),
      statuses_(static_cast<size_t>(slot_count), 0) {
  const int now = ++g_instances;
  DEVIO_LOG(g_log, kLogDebug, "TesselBus::TesselBus(this = %p). Number of instances now: %d",
            static_cast<void*>(this), now);
}

TesselBus::~TesselBus() {
  const int now = --g_instances;
  DEVIO_LOG(g_log, kLogDebug, "TesselBus::~TesselBus(this = %p). Number of instances now: %d",
            static_cast<void*>(this), now);
}

int TesselBus::instances() {
  return g_instances.load();
}

std::shared_ptr<TesselBus> TesselBus::self() {
  // Empty when no shared_ptr owns this object, for example during construction or destruction.
  // Callers that create devices or produce events check for that.
  return std::static_pointer_cast<TesselBus>(weak_from_this().lock());
}

bool TesselBus::valid_index(Byte device_index) const {
  // Device indices on the wire are 1-based. With slot_count 6, indices 1 to 6 map to slots 0 to 5,
  // and indices 0 and 7 are rejected.
  return device_index >= 1 && device_index <= slot_count_;
}

std::shared_ptr<TesselDevice> TesselBus::device_in_slot(int slot_index) {
  std::lock_guard lock(device_mutex_);
  // An out-of-range slot gives null instead of indexing past the vector.
  if (slot_index < 0 || slot_index >= slot_count_) return nullptr;
  return slots_[static_cast<size_t>(slot_index)];
}

std::vector<Byte> TesselBus::device_statuses() {
  std::lock_guard lock(device_mutex_);
  // Returns a copy taken under the lock, so the caller never reads statuses_ while
  // refresh_receiver_status() writes it.
  return statuses_;
}

std::vector<std::shared_ptr<TesselDevice>> TesselBus::occupied_slots() {
  std::lock_guard lock(device_mutex_);
  std::vector<std::shared_ptr<TesselDevice>> list;
  for (const auto& device : slots_) {
    if (device) list.push_back(device);
  }
  return list;
}

// ---- Register commands ----

bool TesselBus::subscribe_to_self() {
  // The flag makes repeat calls cheap. If no shared_ptr owns this yet, nothing is subscribed and
  // the next register command tries again.
  if (subscribed_to_self_.load()) return true;
  auto me = self();
  if (!me) return false;
  // Run-loop delivery: restoring the register takes commands, which the read thread that
  // sees the overwrite cannot send.
  if (!Subscriber<IReceiver::RegisterZeroOverwritten>::subscribe(
          me, Delivery::RunLoop, "TesselBus::RegisterZeroOverwritten::onRegisterZeroOverwritten")) {
    DEVIO_LOG(g_log, kLogError,
              "TesselBus::TesselBus subscribe(IReceiver::RegisterZeroOverwritten) failed");
    return false;
  }
  subscribed_to_self_.store(true);
  return true;
}

bool TesselBus::register_command(Byte sub_id, Byte address, std::array<Byte, 3> params,
                                 std::vector<Byte>& response) {
  // Every register command first makes sure this object watches for register 0 being overwritten;
  // after the first success this is one flag test.
  subscribe_to_self();
  const std::vector<Byte> command =
      make_qrp10_command(kDirectDeviceIndex, sub_id, address, {params[0], params[1], params[2]});
  static const std::vector<unsigned> kNoPositions;
  return sendSynchronousCommand(command, response, 0, kNoPositions);
}

bool TesselBus::short_register_bit_operation(Byte address, std::array<Byte, 3> set,
                                             std::array<Byte, 3> clear) {
  DEVIO_LOG(g_log, kLogInfo,
            "TesselBus::short_register_bit_operation(%02x: set %02x %02x %02x clear %02x %02x "
            "%02x ) enter",
            address, set[0], set[1], set[2], clear[0], clear[1], clear[2]);
  // Held across the read and the write, so two bit operations cannot both read the same old value
  // and lose each other's bits.
  std::lock_guard lock(register_mutex_);
  // Shared check for both the read and the write. An answer too short to reach byte 6 counts as a
  // failure and records CommandResponseTooShort.
  auto answered = [](bool ok, const std::vector<Byte>& response) {
    if (!ok) {
      DEVIO_LOG(g_log, kLogWarning, "TesselBus::short_register_bit_operation exit (false, error)");
      return false;
    }
    if (response.size() < kShortAnswerLength) {
      DEVIO_LOG(g_log, kLogWarning,
                "TesselBus::short_register_bit_operation exit (false, CommandResponseTooShort)");
      set_error(CommandResponseTooShort);
      return false;
    }
    return true;
  };
  std::vector<Byte> response;
  if (!answered(register_command(kGetShortRegister, address, {0, 0, 0}, response), response)) {
    return false;
  }
  std::array<Byte, 3> value{};
  bool changed = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const Byte old = response[4 + i];
    // Set bits win over clear bits. Example: old 0x05, set 0x02, clear 0x01 gives 0x02 | (0x05 &
    // 0xFE) = 0x06.
    value[i] = static_cast<Byte>(set[i] | (old & ~clear[i]));
    changed = changed || value[i] != old;
  }
  // When every byte already has the wanted value, no write is sent.
  if (!changed) {
    DEVIO_LOG(g_log, kLogInfo, "TesselBus::short_register_bit_operation exit (true, no change)");
    return true;
  }
  if (!answered(register_command(kSetShortRegister, address, value, response), response)) {
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::short_register_bit_operation exit (true, success)");
  return true;
}

bool TesselBus::enable_receiver_notifications() {
  // Once the bit is known to be set, no command is sent; enumerate() resets the flag to force a
  // fresh check.
  if (notifications_enabled_.load()) return true;
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::enable_receiver_notifications enter");
  if (!short_register_bit_operation(kNotificationRegister, {0, kWirelessNotifications, 0},
                                    {0, 0, 0})) {
    DEVIO_LOG(g_log, kLogWarning, "TesselBus::enable_receiver_notifications exit (false, error)");
    return false;
  }
  notifications_enabled_.store(true);
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::enable_receiver_notifications exit (true, success)");
  return true;
}

bool TesselBus::set_software_present() {
  if (software_present_.load()) return true;
  // Marked only once the receiver has it: a failed write is tried again next time.
  if (!short_register_bit_operation(kNotificationRegister, {0, kSoftwarePresent, 0}, {0, 0, 0})) {
    return false;
  }
  software_present_.store(true);
  return true;
}

bool TesselBus::clear_software_present() {
  if (!software_present_.load()) return true;
  // The flag is cleared even when the write fails, so a failed clear is reported to the caller but
  // not tried again.
  const bool ok =
      short_register_bit_operation(kNotificationRegister, {0, 0, 0}, {0, kSoftwarePresent, 0});
  software_present_.store(false);
  return ok;
}

bool TesselBus::set_slot_configured(int slot_index) {
  // The bit for slot_index is shifted into one byte, so the index is checked against the
  // receiver's slots first.
  if (slot_index < 0 || slot_index >= slot_count_) {
    set_error(GeneralFailure, "set_slot_configured: no such slot");
    return false;
  }
  std::lock_guard lock(register_mutex_);
  std::vector<Byte> response;
  if (!register_command(kGetShortRegister, kSlotConfiguredRegister, {0, 0, 0}, response)) {
    return false;
  }
  if (response.size() < kShortAnswerLength) {
    set_error(CommandResponseTooShort);
    return false;
  }
  // Only the slot's bit in the first byte is added, and bytes 5 and 6 are written back unchanged.
  // Example: slot 2 with 0x01 already set gives 0x05.
  const Byte configured = static_cast<Byte>(response[4] | (1u << slot_index));
  return register_command(kSetShortRegister, kSlotConfiguredRegister,
                          {configured, response[5], response[6]}, response);
}

bool TesselBus::subscribe_transport_writes() {
  // Immediate delivery: onWrite runs on the thread that wrote the report.
  return Subscriber<IHardwareDevice::Write>::subscribe(
      hardware_device(), Delivery::Immediate, "TesselBus::IHardwareDevice::Write::onWrite");
}

void TesselBus::onRegisterZeroOverwritten() {
  bool ok;
  // Runs through the run loop. The software-present bit is restored only if this object had set
  // it; the wireless-notifications bit is always restored.
  if (software_present_.load()) {
    DEVIO_LOG(g_log, kLogInfo,
              "TesselBus::onRegisterZeroOverwritten() restoring software present and wireless "
              "notifications bits");
    ok = short_register_bit_operation(kNotificationRegister,
                                      {0, kWirelessNotifications | kSoftwarePresent, 0}, {0, 0, 0});
  } else {
    DEVIO_LOG(g_log, kLogInfo,
              "TesselBus::onRegisterZeroOverwritten() no devices configured, so restoring only "
              "wireless notifications bit");
    ok = short_register_bit_operation(kNotificationRegister, {0, kWirelessNotifications, 0},
                                      {0, 0, 0});
  }
  if (!ok)
    DEVIO_LOG(g_log, kLogError, "TesselBus::onRegisterZeroOverwritten error setting register");
}

// ---- IReceiver ----

std::vector<std::shared_ptr<IDevice>> TesselBus::paired_devices() {
  // Empty when the manager is gone or no shared_ptr owns this bus; otherwise the manager answers
  // which devices it keeps for this bus.
  auto m = manager().lock();
  auto me = self();
  if (!m || !me) return {};
  return m->devices_on_bus(std::static_pointer_cast<IHardwareBus>(me));
}

bool TesselBus::refresh_receiver_status() {
  std::vector<Byte> response;
  if (!register_command(kGetLongRegister, kSlotStatusRegister, {0, 0, 0}, response)) return false;
  std::vector<std::pair<std::shared_ptr<TesselDevice>, Byte>> tell;
  if (response.size() >= kStatusAnswerLength) {
    std::lock_guard lock(device_mutex_);
    // One byte per slot of this receiver kind, however many the answer carries.
    const size_t n = std::min(statuses_.size(), kStatusAnswerLength - kStatusStart);
    // For a two-slot receiver n is 2, so statuses_[0] and statuses_[1] take bytes 4 and 5 of the
    // answer.
    for (size_t i = 0; i < n; ++i) {
      statuses_[i] = response[kStatusStart + i];
      if (slots_[i]) tell.emplace_back(slots_[i], statuses_[i]);
    }
  }
  // Devices are told after device_mutex_ is released, so set_receiver_status runs without this
  // bus's lock held.
  for (auto& [device, status] : tell) device->set_receiver_status(status);
  return true;
}

bool TesselBus::is_two_slot_receiver() {
  return slot_count_ == 2;
}

bool TesselBus::lock_command(Byte operation) {
  std::vector<Byte> response;
  // The operation goes into the first parameter byte of the pairing-lock register; the answer must
  // be long enough to count as a reply.
  if (!register_command(kSetShortRegister, kPairingLockRegister, {operation, 0, 0}, response)) {
    DEVIO_LOG(g_log, kLogWarning,
              "TesselBus::QRP_DEVICE_CONNECTION_AND_DISCONNECTION exit (false, error)");
    return false;
  }
  if (response.size() < kShortAnswerLength) {
    DEVIO_LOG(g_log, kLogWarning,
              "TesselBus::QRP_DEVICE_CONNECTION_AND_DISCONNECTION exit (false, "
              "CommandResponseTooShort)");
    set_error(CommandResponseTooShort);
    return false;
  }
  return true;
}

bool TesselBus::open_lock() {
  return lock_command(kOpenLock);
}

bool TesselBus::close_lock() {
  return lock_command(kCloseLock);
}

bool TesselBus::shutdown() {
  // shut_down_ is set before the base shutdown runs.
  shut_down_.store(true);
  const bool device_result = Device::shutdown();
  // clear_software_present() is evaluated first, so it runs even when the base shutdown failed;
  // both results must be true.
  return clear_software_present() && device_result;
}

// ---- Subscriptions ----

bool TesselBus::on_subscribe(IHardwareBus::PlugUnplug*) {
  DEVIO_LOG(g_log, kLogDebug, "TesselBus::on_subscribe(this=%p)", static_cast<void*>(this));
  // While inactive this returns true so the subscription stands. Notifications are enabled later
  // by enumerate() when the session becomes active.
  if (active()) return enable_receiver_notifications();
  DEVIO_LOG(g_log, kLogDebug, "-- device is inactive, not enabling receiver_notifications yet");
  return true;
}

void TesselBus::on_unsubscribe(IHardwareBus::PlugUnplug*) {
  DEVIO_LOG(g_log, kLogDebug, "TesselBus::on_unsubscribe(this=%p)", static_cast<void*>(this));
}

// ---- The receiver's reports (read thread) ----

void TesselBus::onRead(std::vector<Byte> report, bool remap_index, unsigned error,
                       unsigned length) {
  // Shorter reports skip decoding but still reach Device::onRead at the end.
  if (report.size() >= kNotificationLength) {
    const Byte index = report[1];
    const Byte sub_id = report[2];
    const int slot = index - 1;
    const bool valid = valid_index(index);
    // Slot changes need self() to create devices, so they are acted on only while a shared_ptr
    // owns this bus.
    const bool owner = !weak_from_this().expired();
    if (sub_id == kDeviceConnection && report[3] == protocol_type_ && valid) {
      // Bit 0x40 of byte 4 set means no link yet. The product id is little-endian: bytes 5 = 0x34
      // and 6 = 0x12 give 0x1234.
      const bool connected = (report[4] & kLinkNotEstablished) == 0;
      const uint16_t product = static_cast<uint16_t>(report[5] | (report[6] << 8));
      DEVIO_LOG(g_log, kLogInfo,
                "TesselBus::onRead() connect(index = %d, qid=0x%04x, connected=%d)", slot, product,
                connected ? 1 : 0);
      // The enumerating_ flag is passed so replayed arrivals are counted instead of announced with
      // onPlug.
      if (owner) perform_arrival(slot, product, connected, enumerating_.load());
    }
    // Only an unpairing with reason byte kUnpairedReason for a valid slot removes the device.
    if (sub_id == kDeviceUnpaired && report[3] == kUnpairedReason && valid) {
      DEVIO_LOG(g_log, kLogInfo, "TesselBus::onRead() disconnect(index = %d)", slot);
      if (owner) perform_removal(slot);
    }
    // Lock changes are not tied to a slot, so the index is not checked. State and error come from
    // bytes 3 and 4.
    if (sub_id == kLockChange) {
      if (auto me = self()) {
        std::shared_ptr<IDevice> receiver = me;
        const int state = report[3], lock_error = report[4];
        Producer<IReceiver::LockingChange>::produce(
            [receiver, state, lock_error](IReceiver::LockingChange* s) {
              s->onLockingChange(receiver, state, lock_error);
            },
            "IReceiver::LockingChange::onLockingChange");
      }
    }
    // A register write to register 0 seen on the receiver's own index may have cleared the bits
    // this bus set. The restore is left to the run-loop handler because sending commands from here
    // is not possible.
    if (index == kDirectDeviceIndex && sub_id == kSetShortRegister &&
        report[3] == kNotificationRegister) {
      DEVIO_LOG(g_log, kLogInfo,
                "TesselBus::onRead() detected write to receiver register 0, other software might "
                "have cleared software present and wireless notification bits");
      Producer<IReceiver::RegisterZeroOverwritten>::produce(
          [](IReceiver::RegisterZeroOverwritten* s) { s->onRegisterZeroOverwritten(); },
          "IReceiver::RegisterZeroOverwritten::onRegisterZeroOverwritten");
    }
    // All other slot reports go to that slot's device. Connection and unpairing notifications were
    // handled above.
    if (index != kDirectDeviceIndex && sub_id != kDeviceUnpaired && sub_id != kDeviceConnection &&
        valid) {
      if (auto device = device_in_slot(slot)) {
        device->deliver_read(report, error, length);
        // A non-error report from a device marked disconnected proves it has a link, so it is
        // marked connected.
        if (!device->connected()) {
          if (sub_id == kQrp10ErrorSubId) {
            DEVIO_LOG(g_log, kLogInfo,
                      "Got error response from unconnected device... maybe some other SW tried to "
                      "talk to it and failed");
          } else {
            DEVIO_LOG(g_log, kLogWarning,
                      "TesselBus::onRead() device index: %d pid: 0x%x was in disconnected state "
                      "but is sending reports. Firing connected event.",
                      index, device->pid());
            perform_connect(slot);
          }
        }
      }
    }
  }
  // The base class gets every report, decoded or not.
  Device::onRead(std::move(report), remap_index, error, length);
}

void TesselBus::onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) {
  // Written reports for a paired slot are also handed to that slot's device before the base class
  // sees them.
  if (report.size() >= kNotificationLength && report[1] != kDirectDeviceIndex &&
      valid_index(report[1])) {
    if (auto device = device_in_slot(report[1] - 1)) device->deliver_write(report, err, sys);
  }
  Device::onWrite(std::move(report), err, sys);
}

// ---- Slots ----

void TesselBus::perform_arrival(int slot_index, uint16_t product_id, bool connected,
                                bool enumerating) {
  DEVIO_LOG(g_log, kLogInfo,
            "TesselBus::perform_arrival(qid=%0x, connected=%d, fake_device_arrival=%d)", product_id,
            connected ? 1 : 0, enumerating ? 1 : 0);
  // A different product in an occupied slot means the old device was replaced. It is disconnected
  // and removed, with onUnplug, before the new one is made.
  if (auto current = device_in_slot(slot_index); current && current->pid() != product_id) {
    DEVIO_LOG(g_log, kLogInfo, "  going to call perform_disconnect()");
    perform_disconnect(slot_index);
    DEVIO_LOG(g_log, kLogInfo, "  going to call perform_removal()");
    perform_removal(slot_index);
  }
  std::shared_ptr<TesselDevice> created;
  {
    std::lock_guard lock(device_mutex_);
    auto& entry = slots_[static_cast<size_t>(slot_index)];
    // An existing device with the same product is kept, so a repeated arrival only updates its
    // link state.
    if (!entry) {
      // The new device takes the last status read for its slot.
      entry = std::make_shared<TesselDevice>(self(), slot_index, product_id, connected);
      entry->set_receiver_status(statuses_[static_cast<size_t>(slot_index)]);
      created = entry;
    }
  }
  if (connected) {
    DEVIO_LOG(g_log, kLogInfo, "  going to call perform_connect()");
    perform_connect(slot_index);
  } else {
    DEVIO_LOG(g_log, kLogInfo, "  going to call perform_disconnect()");
    perform_disconnect(slot_index);
  }
  // Counted per slot, so arrival_counts_.size() is the number of distinct slots announced during
  // the replay, whatever the repeats.
  if (enumerating) {
    std::lock_guard lock(arrival_mutex_);
    ++arrival_counts_[slot_index];
    DEVIO_LOG(g_log, kLogInfo, "   -- arrival count so far: %d",
              static_cast<int>(arrival_counts_.size()));
  }
  // During enumeration onPlug is held back because enumerate() hands the devices back in its list
  // instead.
  if (created && !enumerating) {
    std::shared_ptr<IHardwareDevice> plugged = created;
    Producer<IHardwareBus::PlugUnplug>::produce(
        [plugged](IHardwareBus::PlugUnplug* s) { s->onPlug(plugged); },
        "TesselBus::PlugUnplug::onPlug");
  }
}

void TesselBus::perform_removal(int slot_index) {
  std::shared_ptr<TesselDevice> gone;
  {
    std::lock_guard lock(device_mutex_);
    // Swapped out under the lock so only one caller gets the device. A second removal of an empty
    // slot produces nothing.
    gone.swap(slots_[static_cast<size_t>(slot_index)]);
  }
  if (!gone) return;
  std::shared_ptr<IHardwareDevice> unplugged = gone;
  Producer<IHardwareBus::PlugUnplug>::produce(
      [unplugged](IHardwareBus::PlugUnplug* s) { s->onUnplug(unplugged); },
      "TesselBus::PlugUnplug::onUnplug");
}

void TesselBus::perform_connect(int slot_index) {
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::perform_connect(index = %d)", slot_index);
  if (auto device = device_in_slot(slot_index)) {
    device->connect();
  } else {
    DEVIO_LOG(g_log, kLogDebug, "TesselBus::perform_connect(index = %d) : no device at this index!",
              slot_index);
  }
}

void TesselBus::perform_disconnect(int slot_index) {
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::perform_disconnect(index = %d)", slot_index);
  if (auto device = device_in_slot(slot_index)) {
    device->disconnect();
  } else {
    DEVIO_LOG(g_log, kLogDebug,
              "TesselBus::perform_disconnect(index = %d) : no device at this index!", slot_index);
  }
}

// ---- Enumeration ----

std::vector<std::shared_ptr<IHardwareDevice>> TesselBus::devices() {
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::devices enter");
  if (!active()) {
    DEVIO_LOG(g_log, kLogDebug,
              "TesselBus::devices() - device is inactive. Not enumerating devices (we will do "
              "that when we become active again).");
    return {};
  }
  std::vector<std::shared_ptr<IHardwareDevice>> list;
  for (auto& device : enumerate()) list.push_back(device);
  return list;
}

std::vector<std::shared_ptr<TesselDevice>> TesselBus::enumerate() {
  // Serializes enumerations, since each one resets and reads the shared arrival counts and the
  // enumerating_ flag.
  std::lock_guard one_at_a_time(enumeration_mutex_);
  // Replayed arrivals come as notifications, so notifications must be on before the replay is
  // asked for.
  if (!enable_receiver_notifications()) {
    DEVIO_LOG(g_log, kLogError,
              "TesselBus::devices exit (failed to enable receiver notifications)");
    return {};
  }
  for (int attempt = 1; attempt <= kEnumerationAttempts; ++attempt) {
    int expected = 0;
    if (!QRP10Command::read_receiver_connection_state(this, &expected, nullptr)) {
      DEVIO_LOG(g_log, kLogError, "TesselBus::devices exit (failed to read receiver device count)");
      return {};
    }
    // The receiver's count is kept in connected_count_ before the replay starts.
    connected_count_.store(expected);
    {
      std::lock_guard lock(arrival_mutex_);
      // Cleared before each replay, so every attempt counts only its own arrivals.
      arrival_counts_.clear();
    }
    DEVIO_LOG(g_log, kLogInfo,
              "TesselBus::devices() - there are %d devices connected to the Tessel receiver.",
              expected);
    DEVIO_LOG(g_log, kLogInfo, "===> Starting receiver enumeration...");
    // The replayed arrivals come in on the read thread before the command's answer.
    enumerating_.store(true);
    const bool replayed = QRP10Command::set_receiver_connection_state(this);
    enumerating_.store(false);
    if (!replayed) {
      DEVIO_LOG(g_log, kLogError, "TesselBus::devices exit (failed fake device arrival request)");
      return {};
    }
    DEVIO_LOG(g_log, kLogInfo, "===> ...receiver enumeration complete.");
    int seen;
    {
      std::lock_guard lock(arrival_mutex_);
      // Example: if the receiver reports 3 and only slots 0 and 2 arrived, seen is 2 and the loop
      // tries again.
      seen = static_cast<int>(arrival_counts_.size());
    }
    // The count the receiver gives need not include paired devices that are switched off,
    // while the replay announces those too: every device expected was seen is enough.
    if (seen >= expected) break;
    DEVIO_LOG(g_log, kLogWarning,
              "TesselBus::devices() - %d devices reported by receiver but only %d arrival reports "
              "received. Retrying.",
              expected, seen);
    if (auto m = manager().lock()) {
      set_error(ArrivalCountMismatch, "Tessel device arrival unique count mismatch");
      m->report_unreported_error("TesselBus");
    }
    // After the first shortfall the cached flag is dropped, so notifications are read back from
    // the receiver and written again only if the bit was found cleared.
    if (attempt == 1) {
      notifications_enabled_.store(false);
      enable_receiver_notifications();
    }
  }
  // Reached after a match or after the last attempt; either way the slots now occupied are
  // returned.
  auto list = occupied_slots();
  // The enumeration succeeded: whatever a retry reported on the way is no error of this call.
  clear_error();
  DEVIO_LOG(g_log, kLogInfo, "TesselBus::devices exit (success, returning %d devices)",
            static_cast<int>(list.size()));
  return list;
}

// ---- Session activity ----

void TesselBus::onActiveChanged(bool active) {
  DEVIO_LOG(g_log, kLogDebug, "TesselBus::onActiveChanged(active = %d)", active ? 1 : 0);
  // Read before the base updates the state, so only a change from inactive to active goes on.
  const bool was_active = this->active();
  Device::onActiveChanged(active);
  if (!active || was_active) return;

  DEVIO_LOG(g_log, kLogInfo, "  -- session has become active. Enumerating receiver again.");
  std::vector<std::shared_ptr<TesselDevice>> kept;
  {
    std::lock_guard lock(device_mutex_);
    // Slots are emptied so the replay creates fresh device objects, which can be compared with the
    // old ones.
    kept = slots_;
    for (auto& slot : slots_) slot.reset();
  }
  std::vector<std::shared_ptr<TesselDevice>> before;
  for (const auto& device : kept) {
    if (device) before.push_back(device);
  }
  const std::vector<std::shared_ptr<TesselDevice>> after = enumerate();
  DEVIO_LOG(g_log, kLogInfo,
            "  -- before session active: %d devices paired. After session active: %d devices "
            "paired.",
            static_cast<int>(before.size()), static_cast<int>(after.size()));

  // Compared by product id in slot order. Example: before A(1), B(2) and after A'(1), B'(2) counts
  // as the same; after only B'(2) does not.
  const bool same = before.size() == after.size() &&
                    std::equal(before.begin(), before.end(), after.begin(),
                               [](const auto& a, const auto& b) { return a->pid() == b->pid(); });
  if (same) {
    DEVIO_LOG(g_log, kLogInfo, "  -- No devices have changed before session became active.");
    {
      std::lock_guard lock(device_mutex_);
      // The new objects from the replay are dropped and the old ones put back, so subscribers keep
      // the objects they hold.
      slots_ = kept;
    }
    // The old objects stay in use; they take over the link state the replay reported.
    for (size_t i = 0; i < before.size(); ++i) {
      if (after[i]->connected() == before[i]->connected()) continue;
      if (after[i]->connected()) {
        before[i]->connect();
      } else {
        before[i]->disconnect();
      }
    }
    return;
  }
  DEVIO_LOG(g_log, kLogInfo,
            "  -- When session became active, we had no devices enumerated on the receiver,");
  DEVIO_LOG(g_log, kLogInfo,
            "  -- or the number/order of devices has changed (user in other session invoked "
            "pairing utility).");
  DEVIO_LOG(g_log, kLogInfo, "  -- We have to produce onPlug() events for all devices now.");
  // Every old device is unplugged first and then every new one plugged, so subscribers rebuild
  // from the new list.
  for (const auto& device : before) {
    std::shared_ptr<IHardwareDevice> gone = device;
    Producer<IHardwareBus::PlugUnplug>::produce(
        [gone](IHardwareBus::PlugUnplug* s) { s->onUnplug(gone); },
        "TesselBus::PlugUnplug::onUnplug");
  }
  for (const auto& device : after) {
    std::shared_ptr<IHardwareDevice> plugged = device;
    Producer<IHardwareBus::PlugUnplug>::produce(
        [plugged](IHardwareBus::PlugUnplug* s) { s->onPlug(plugged); },
        "TesselBus::PlugUnplug::onPlug");
  }
}

}  // namespace devio
