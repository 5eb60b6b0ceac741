/*
 * Runs a receiver through its channel. It starts the channel and reads the receiver's identity and
 * version. A scan makes the receiver replay its paired devices and counts them down as arrival
 * notifications come in. Each notification is then routed from the channel's dispatcher thread to
 * the wireless device it names. All register access goes through GetRegister/SetRegister at index
 * 0xFF, which log the exchange and collapse channel codes into API statuses.
 */
#include "engine/receiver.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/notification_window.h"
#include "engine/qrp_status.h"
#include "engine/text.h"
#include "engine/wireless_device.h"

namespace engine {

namespace {

// Register addresses used with GetRegister/SetRegister.
constexpr uint8_t kRegReporting = 0x00;
constexpr uint8_t kRegConnections = 0x02;
constexpr uint8_t kRegPairing = 0xB2;
constexpr uint8_t kRegCorvellPairing = 0x70;
constexpr uint8_t kRegPairingInfo = 0xB5;
constexpr uint8_t kRegFirmware = 0xF1;
// Register 0x00, byte 1: bit 0x100 of the 24-bit value switches the wireless notifications on.
constexpr uint8_t kNotifyWireless = 0x01;

// Notification sub-ids, compared with byte 2 of a report; byte 1 holds the device index.
constexpr uint8_t kNotifyUnpaired = 0x40;
constexpr uint8_t kNotifyArrival = 0x41;
constexpr uint8_t kNotifyBatteryStatus = 0x07;
constexpr uint8_t kNotifyBatteryMileage = 0x0D;
constexpr uint8_t kNotifyPowerUp = 0x4B;

// Turns an unset 0xFF byte into 0; for example, 0x2C stays 0x2C.
uint8_t noFF(uint8_t b) {
  return b == 0xFF ? 0 : b;
}

}  // namespace

// Each of the four reads asks register 0xF1 with `which` as its first parameter and takes answer
// bytes 1 and 2. A failed read leaves its fields at their defaults and does not stop the others.
// For example, build bytes 0x01 0x2C give 0x012C = 300, and 0xFF 0x2C give 0x002C.
ROVASTATUS ReadFirmwareRegisters(CDevice& device, const char* prefix, FirmwareVersion& out) {
  FirmwareVersion v;
  v.prefix = prefix;
  ROVASTATUS status = ROVA_SUCCESS;
  for (uint8_t which = 1; which <= 4; ++which) {
    std::vector<uint8_t> p;
    const ROVASTATUS s = device.GetRegister(kRegFirmware, 3, {which, 0, 0}, p);
    if (s != ROVA_SUCCESS || p.size() < 3) {
      // Only the first failure is kept. A successful answer shorter than 3 bytes counts as a
      // device error.
      if (status == ROVA_SUCCESS) status = s != ROVA_SUCCESS ? s : ROVA_DEVICE_ERROR;
      continue;
    }
    switch (which) {
      case 1:
        v.number = noFF(p[1]);
        v.release = noFF(p[2]);
        break;
      case 2:
        v.build = static_cast<uint32_t>(noFF(p[1])) << 8 | noFF(p[2]);
        break;
      case 3:
        v.hardwareRevision = static_cast<uint32_t>(noFF(p[1])) << 8 | noFF(p[2]);
        break;
      case 4:
        v.bootloaderMajor = noFF(p[1]);
        v.bootloaderMinor = noFF(p[2]);
        break;
    }
  }
  // `out` is written even after failures, with the unread fields left at their defaults.
  out = v;
  return status;
}

// Channel notifications come back to OnNotification. A collection that disconnects is posted to
// the engine's window as a removed handle. The engine's ending signal stops any command that is
// waiting.
CReceiver::CReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId,
                     int familyCode)
    : CDevice(engine),
      key_(std::move(key)),
      vendorId_(vendorId),
      productId_(productId),
      familyCode_(familyCode),
      channel_(
          engine.timing(), [this](const std::vector<uint8_t>& r) { OnNotification(r); },
          [&engine](const std::string& path) { engine.Window().PostHandleRemoved(path); },
          &engine.Ending()) {
  // ModelID packs vendor over product: vendor 0x1234 and product 0x5678 give 0x12345678.
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    r.DevType = ROVA_DEVTYPE_RECEIVER;
    r.Parent = 0;
    r.RadioType = familyCode;
    r.ModelID = static_cast<uint32_t>(vendorId) << 16 | productId;
    r.RadioStatus = ROVA_LOCKIDLE;
    r.Battery = 1;
  });
}

// The dispatcher calls back into this object through virtual methods. Stopping the channel here
// joins it before any member is torn down.
CReceiver::~CReceiver() {
  channel_.Stop();
}

// The number comes from the family's own counter. Two receivers of one family are therefore named
// "... [1]" and "... [2]" whatever other families exist. The serial is cleared here and filled in
// by Start for families that read it.
void CReceiver::Describe(const platform::hid::Caps&) {
  const int number = engine_.NextNameNumber(NameCounter());
  const std::string name = format(NameFormat(), number);
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    r.ModelID = static_cast<uint32_t>(vendorId_) << 16 | productId_;
    setRecordText(r.Name, name);
    setRecordText(r.SN, std::u16string_view());
    r.Flags = 0x106;
  });
}

void CReceiver::Start() {
  // When the object is being deleted, or the channel cannot start, nothing is read or announced.
  if (Deleting() || !channel_.Start()) return;
  if (ReadsSerial()) {
    std::vector<uint8_t> p;
    // The serial is answer bytes 1 to 4 of register 0xB5 with parameter 0x03. For example, 12 34
    // AB CD becomes "1234ABCD".
    if (GetRegister(kRegPairingInfo, 16, {0x03, 0, 0}, p) == ROVA_SUCCESS && p.size() >= 5) {
      const std::string sn = format("%02X%02X%02X%02X", p[1], p[2], p[3], p[4]);
      UpdateInfo([&](ROVA_DEVICE_INFO& r) { setRecordText(r.SN, sn); });
    }
  }
  // A receiver that arrives after enumeration asks the update side to look again. Those still
  // enumerating are left to the enumeration's own pass.
  if (engine_.Devices().EnumerationComplete()) engine_.Dfu().RequestRefresh();
  ReadFirmwareInfo();
  UpdateInfo([](ROVA_DEVICE_INFO& r) { r.DFUStatus = ROVA_DFU_STATUS_UPTODATE; });
  // The base start comes last, so the receiver is announced only once its record holds the serial
  // and version.
  CDevice::Start();
}

void CReceiver::Stop() {
  // The channel stops before the base reports the removal, so no notification is handled for a
  // device already reported gone.
  channel_.Stop();
  CDevice::Stop();
}

void CReceiver::PrepareDelete() {
  // Killing the scan timer first keeps RetryScan from running on a receiver being deleted.
  engine_.Window().KillTimer(Handle());
  channel_.Stop();
}

ROVASTATUS CReceiver::GetRegister(uint8_t address, size_t length,
                                  const std::array<uint8_t, 3>& params,
                                  std::vector<uint8_t>& payload, int* raw) {
  Log(kLogTrace, "RCV-GET [Addr: %02x] ", address);
  const auto start = platform::clock().now();
  const int code = channel_.GetRegister(kReceiverIndex, address, length, params, payload);
  if (LogWants(kLogTrace)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - start)
            .count();
    // The payload is dumped only on success, so a failed read logs an empty dump.
    Log(kLogTrace, "RCV-RES [Addr: %02x] %s [ms: %d]", address,
        hexDump(payload.data(), code == 0 ? payload.size() : 0).c_str(), static_cast<int>(ms));
  }
  // The raw channel code is passed out because mapping merges it: -2 and 7 both become a device
  // error.
  if (raw != nullptr) *raw = code;
  return MapQrpStatus(code);
}

ROVASTATUS CReceiver::SetRegister(uint8_t address, const std::vector<uint8_t>& payload, int* raw) {
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, "RCV-SET [Addr: %02x] %s", address,
        hexDump(payload.data(), payload.size()).c_str());
  }
  const int code = channel_.SetRegister(kReceiverIndex, address, payload.data(), payload.size());
  if (raw != nullptr) *raw = code;
  return MapQrpStatus(code);
}

bool CReceiver::OwnsKey(KeyMode mode, const std::string& key) const {
  // Path mode matches a single collection path. The other mode matches the receiver's own key or
  // any collection's parent key.
  if (mode == KeyMode::Path) return channel_.OwnsPath(key);
  return key == key_ || channel_.OwnsDeviceKey(key);
}

ROVASTATUS CReceiver::ReadFirmwareInfo() {
  FirmwareVersion v;
  const ROVASTATUS status = ReadFirmwareRegisters(*this, FirmwarePrefix(ROVA_DEVTYPE_RECEIVER), v);
  // The version is stored even when some reads failed, with those fields left at 0.
  StoreFirmware(v);
  return status;
}

ROVASTATUS CReceiver::OpenPairingLock(int seconds) {
  // A negative duration or one of 255 and up is refused before anything is written.
  if (seconds < 0 || seconds >= 255) return ROVA_INVALID_PARAM;
  if (seconds == 0) {
    // Marks this closing as the engine's own, so OnLockStatus does not report the resulting close
    // notification (report[4] == 1) as pairing status 1.
    engineClosedLock_ = true;
    return WriteLock(false, 0);
  }
  engineClosedLock_ = false;
  // Unheard, the lock would open and close without a status change: whoever waits for its
  // closing would wait for ever.
  SwitchNotificationsOn();
  return WriteLock(true, static_cast<uint8_t>(seconds));
}

// A receiver forgets its notification switch when it restarts, and the scan that switches it
// on runs on the enumerating thread after the receiver's arrival has been reported: a host
// that answers the arrival at once can get here first. Reads before it writes, so that a
// lock opened after the scan costs one read.
void CReceiver::SwitchNotificationsOn() {
  std::vector<uint8_t> flags;
  if (GetRegister(kRegReporting, 3, {0, 0, 0}, flags) != ROVA_SUCCESS || flags.size() < 3) {
    Log(kLogWarning, "Unable to read receiver reporting register.");
    flags.assign(3, 0);
  }
  // Reads before it writes: the write happens only when the bit is still clear. A failed read
  // starts from all-zero flags, which sets only this bit.
  if (flags[1] & kNotifyWireless) return;
  flags[1] |= kNotifyWireless;
  if (SetRegister(kRegReporting, flags) != ROVA_SUCCESS) {
    Log(kLogWarning, "Unable to switch the receiver's notifications on.");
  }
}

ROVASTATUS CReceiver::WriteLock(bool open, uint8_t seconds) {
  // Opening writes 0x01 and the duration in seconds; closing writes 0x02.
  if (open) return SetRegister(kRegPairing, {0x01, 0x00, seconds});
  return SetRegister(kRegPairing, {0x02, 0x00, 0x00});
}

// ---- Scan ----

void CReceiver::Scan() {
  // Unlike SwitchNotificationsOn, the scan writes the reporting register even when the bit is
  // already set. If that write fails, the scan stops before anything is counted.
  std::vector<uint8_t> flags;
  if (GetRegister(kRegReporting, 3, {0, 0, 0}, flags) != ROVA_SUCCESS || flags.size() < 3) {
    Log(kLogWarning, "Unable to read receiver reporting register.");
    flags.assign(3, 0);
  }
  flags[1] |= kNotifyWireless;
  if (SetRegister(kRegReporting, flags) != ROVA_SUCCESS) return;

  std::vector<uint8_t> connections;
  int raw = 0;
  if (GetRegister(kRegConnections, 3, {0, 0, 0}, connections, &raw) != ROVA_SUCCESS ||
      connections.size() < 2) {
    Log(kLogWarning, "Failed to get # of paired devices!! Status: 0X%x",
        static_cast<unsigned>(raw));
    return;
  }
  // Byte 1 of register 0x02's answer is the paired count; for example, 00 03 00 gives 3.
  const int count = connections[1];
  {
    std::lock_guard lock(scanMutex_);
    // The count is stored before the replay write below, so arrivals that come back at once are
    // counted down and not lost.
    toAnnounce_ = count;
  }
  // The receiver's whole count replaces what it counted before, so a rescan never counts a
  // device twice.
  engine_.Devices().SetPendingArrivals(Handle(), count);
  // With nothing paired there is nothing to wait for: no timer is armed and polling starts at
  // once.
  if (count == 0) {
    SetPollingPeriod();
    return;
  }
  if (!engine_.Window().SetTimer(Handle(), engine_.timing().scanRetryPeriod)) {
    Log(kLogError, "Failed to SetTimer!! Reason: 0X%x", 0u);
  }
  // Writing 0x02 to register 0x02 asks for the replay. Its result is not checked, because the
  // timer retries the scan while devices are missing.
  SetRegister(kRegConnections, {0x02, 0x00, 0x00});
}

// Runs on each timer tick. It gives up when devices are still missing after the retry limit,
// rescans while some remain, and otherwise stops the timer and resets the count.
void CReceiver::RetryScan() {
  int retries;
  int left;
  {
    std::lock_guard lock(scanMutex_);
    retries = scanRetries_;
    left = toAnnounce_;
  }
  Log(kLogVerbose, "RetryReceiverScan Entry! Retry count = %d", retries);
  // For example, with a limit of 3, a tick that finds 2 devices missing after 3 retries stops
  // waiting for them.
  if (left > 0 && retries >= engine_.timing().scanRetries) {
    // Given up: nobody waits any longer for the devices that did not announce themselves.
    engine_.Window().KillTimer(Handle());
    engine_.Devices().SetPendingArrivals(Handle(), 0);
    return;
  }
  if (left > 0) {
    {
      std::lock_guard lock(scanMutex_);
      retries = ++scanRetries_;
    }
    Log(kLogVerbose, "Calling Scan() Retry count = %d", retries);
    // Scan resets the remaining count to the receiver's full count, and the replay announces every
    // device again, so devices already announced are counted once more.
    Scan();
    return;
  }
  engine_.Window().KillTimer(Handle());
  std::lock_guard lock(scanMutex_);
  scanRetries_ = 0;
}

int CReceiver::DevicesToAnnounce() const {
  std::lock_guard lock(scanMutex_);
  return toAnnounce_;
}

void CReceiver::OnePairedDeviceAnnounced() {
  int left;
  {
    std::lock_guard lock(scanMutex_);
    // Arrivals beyond the count, such as a device paired while no scan runs, leave it at 0 and
    // never make it negative.
    if (toAnnounce_ > 0) --toAnnounce_;
    left = toAnnounce_;
  }
  engine_.Devices().SetPendingArrivals(Handle(), left);
  if (left == 0) SetPollingPeriod();
}

void CReceiver::StartRecoverySearch() {
  // The old handle is cleared before the search flag is raised, so no old result is seen once the
  // search is on.
  recoveryFound_ = 0;
  recoverySearch_ = true;
}

// ---- Notifications ----

void CReceiver::OnNotification(const std::vector<uint8_t>& report) {
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, IntakeFormat(), hexDump(report.data(), report.size()).c_str());
  }
  // Reports reaching the dispatcher before Start finishes, or shorter than the index and sub-id
  // bytes, are dropped.
  if (!Started() || report.size() < 3) return;
  const uint8_t sub = report[2];
  if (sub == kNotifyArrival) {
    OnDeviceArrival(report);
    // Every arrival counts down the scan, including re-announcements of devices already known.
    OnePairedDeviceAnnounced();
  } else if (sub == LockStatusSubId()) {
    OnLockStatus(report);
  } else {
    OnOtherNotification(report);
  }
}

void CReceiver::OnOtherNotification(const std::vector<uint8_t>& report) {
  const uint8_t sub = report[2];
  // The base acts only on the two battery notifications. Every other sub-id is dropped here.
  if (sub != kNotifyBatteryStatus && sub != kNotifyBatteryMileage) return;
  DeviceRef ref = engine_.Devices().Find(engine_.Devices().FindWireless(Handle(), report[1]));
  if (auto* device = ref.as<CWirelessDevice>()) OnBatteryNotification(*device, report);
}

void CReceiver::OnBatteryNotification(CWirelessDevice& device, const std::vector<uint8_t>& report) {
  // A device not on the register protocol reads its battery itself. A register device's level
  // comes from payload bytes 3 to 5, padded with zeros when the report is shorter.
  if (device.ProtocolVersion() != kProtocolRegister) {
    device.StoreBattery(device.ReadBattery());
    return;
  }
  uint8_t payload[3] = {};
  for (size_t i = 0; i < 3 && 3 + i < report.size(); ++i) payload[i] = report[3 + i];
  device.StoreBattery(report[2] == kNotifyBatteryMileage
                          ? CWirelessDevice::BatteryFromMileage(payload)
                          : CWirelessDevice::BatteryFromStatus(payload));
}

void CReceiver::OnLockStatus(const std::vector<uint8_t>& report) {
  if (report.size() < 5) return;
  // Bit 0 of byte 3 gives the lock state. A wireless-status event is sent only when that state
  // changes.
  const int32_t status = (report[3] & 0x01) ? ROVA_OPENLOCK : ROVA_LOCKIDLE;
  bool changed = false;
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    changed = r.RadioStatus != status;
    r.RadioStatus = status;
  });
  if (changed) engine_.Dispatcher().Send(Handle(), ROVA_EVT_WIRELESS_STATUS, status);
  // Byte 4 is mapped to a pairing status: 1 stays 1 unless the engine closed the lock, 2 stays 2,
  // 3 becomes 0, and other values send nothing.
  switch (report[4]) {
    case 1:
      if (!engineClosedLock_) engine_.Dispatcher().Send(Handle(), ROVA_EVT_PAIRINGSTATUS, 1);
      break;
    case 2:
      engine_.Dispatcher().Send(Handle(), ROVA_EVT_PAIRINGSTATUS, 2);
      break;
    case 3:
      engine_.Dispatcher().Send(Handle(), ROVA_EVT_PAIRINGSTATUS, 0);
      break;
    default:
      break;
  }
}

void CReceiver::DeleteDevice(uint8_t index) {
  // The link-loss signal is dropped before the device goes, so later commands to this index are
  // not tied to a deleted device's signal.
  channel_.SetLinkLossSignal(index, nullptr);
  engine_.Devices().Delete(engine_.Devices().FindWireless(Handle(), index));
}

void CReceiver::OnDeviceArrival(const std::vector<uint8_t>& report) {
  const ArrivalPayload arrival = ArrivalPayload::From(report);
  const uint8_t index = report[1];
  Log(kLogVerbose, "OnDeviceArrival ");
  Log(kLogVerbose, " RCV Spontaneous: DevType[%d], DeviceId[%x], Protocol[%d], Link[%s]",
      arrival.typeNibble, arrival.productId, arrival.protocol,
      arrival.linkLost ? "Loss" : "Active");
  // Only indexes 1 to 6 are paired devices; anything else is ignored.
  if (index < 1 || index > 6) {
    Log(kLogWarning, "Invalid device index");
    return;
  }

  if (DeviceRef existing =
          engine_.Devices().Find(engine_.Devices().FindWireless(Handle(), index))) {
    auto* device = existing.as<CWirelessDevice>();
    // A known device that accepts the new link state keeps its object. Otherwise it is deleted and
    // built again.
    if (device != nullptr && device->UpdateLink(arrival)) return;
    // This reference is released before the device is deleted.
    existing = DeviceRef();
    DeleteDevice(index);
  }
  // A lost-link arrival with protocol 5 creates no device, after removing any old one.
  if (arrival.linkLost && arrival.protocol == 5) return;

  auto device = std::make_unique<CWirelessDevice>(engine_, *this, index,
                                                  CWirelessDevice::DevTypeFor(arrival));
  if (recoverySearch_) device->SetInDfu(true);
  // The signal is registered before Initialize, so initialization commands end with -9 if the link
  // drops. It is removed again when initialization fails.
  channel_.SetLinkLossSignal(index, device->LinkLostSignal());
  if (!device->Initialize(arrival)) {
    channel_.SetLinkLossSignal(index, nullptr);
    return;
  }
  DeviceRef ref = engine_.Devices().Register(std::move(device), index);
  ref->Start();

  const ROVA_DEVICE_INFO info = ref->Info();
  // During a recovery search, the first device to arrive active ends the search and hands its
  // handle to the update side.
  if (recoverySearch_ && info.RadioStatus == ROVA_ACTIVE) {
    recoveryFound_ = ref->Handle();
    Log(kLogEvent, "Device in RECOVERY MODE found by the Receiver. Setting the Event");
    recoverySearch_ = false;
    engine_.Dfu().SignalRecoveryFound();
  } else if (Info().RadioStatus == ROVA_OPENLOCK) {
    Log(kLogEvent, "New Pairing successful: Device [%s - %s]", recordText(info.Name).c_str(),
        recordText(info.SN).c_str());
  }
}

// ---- Families ----

CRovaReceiver::CRovaReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId,
                             int familyCode)
    : CReceiver(engine, std::move(key), vendorId, productId, familyCode) {}

NameFamily CRovaReceiver::NameCounter() const {
  return NameFamily::Rova;
}

ROVASTATUS CRovaReceiver::UnpairIndex(uint8_t index) {
  // Unpairing writes 0x03 and the device index to the pairing register.
  return SetRegister(kRegPairing, {0x03, index, 0x00});
}

void CRovaReceiver::OnOtherNotification(const std::vector<uint8_t>& report) {
  const uint8_t sub = report[2];
  const uint8_t index = report[1];
  // An unpaired notification deletes the device at that index. Notifications about the receiver
  // itself go no further.
  if (sub == kNotifyUnpaired) {
    DeleteDevice(index);
    return;
  }
  if (index == kReceiverIndex) return;
  DeviceRef ref = engine_.Devices().Find(engine_.Devices().FindWireless(Handle(), index));
  auto* device = ref.as<CWirelessDevice>();
  if (device == nullptr) return;
  // Routing depends on the device's protocol. Register devices handle battery and power-up. Both
  // feature protocols take every notification. An unknown protocol drops it with a warning.
  switch (device->ProtocolVersion()) {
    case kProtocolUnknown:
      Log(kLogWarning, "Unable to get protocol version. Notification lost.");
      break;
    case kProtocolRegister:
      if (sub == kNotifyBatteryStatus || sub == kNotifyBatteryMileage) {
        OnBatteryNotification(*device, report);
      } else if (sub == kNotifyPowerUp) {
        device->OnPowerUp();
      }
      break;
    case kProtocolFeature2:
    case kProtocolFeature4:
      device->OnDeviceStatusNotification(report);
      break;
    default:
      Log(kLogWarning, "Unsupported protocol version.");
  }
}

CRovaGamingReceiver::CRovaGamingReceiver(Engine& engine, std::string key, uint16_t vendorId,
                                         uint16_t productId)
    : CRovaReceiver(engine, std::move(key), vendorId, productId, 9) {}

CTrineReceiver::CTrineReceiver(Engine& engine, std::string key, uint16_t vendorId,
                               uint16_t productId, int familyCode)
    : CReceiver(engine, std::move(key), vendorId, productId, familyCode) {}

const char* CTrineReceiver::NameFormat() const {
  // Family 10 gets its own name; families 2 and 3 share the other.
  return FamilyCode() == 10 ? "Trine ROM receiver [%d]" : "Trine receiver [%d]";
}

NameFamily CTrineReceiver::NameCounter() const {
  return NameFamily::Trine;
}

CCorvellReceiver::CCorvellReceiver(Engine& engine, std::string key, uint16_t vendorId,
                                   uint16_t productId)
    : CReceiver(engine, std::move(key), vendorId, productId, 0) {}

NameFamily CCorvellReceiver::NameCounter() const {
  return NameFamily::Corvell;
}

ROVASTATUS CCorvellReceiver::WriteLock(bool open, uint8_t) {
  // This family's lock register takes no duration.
  if (open) return SetRegister(kRegCorvellPairing, {0x02, 0x01, 0x00});
  return SetRegister(kRegCorvellPairing, {0x01, 0x01, 0x00});
}

std::unique_ptr<CReceiver> MakeReceiver(Engine& engine, uint8_t kind, std::string key,
                                        uint16_t vendorId, uint16_t productId) {
  // Trine kinds pass their kind on as the family code used for naming. Rova takes family 4 by
  // default, and the gaming receiver fixes 9.
  switch (kind) {
    case 0:
      return std::make_unique<CCorvellReceiver>(engine, std::move(key), vendorId, productId);
    case 2:
    case 3:
    case 10:
      return std::make_unique<CTrineReceiver>(engine, std::move(key), vendorId, productId, kind);
    case 4:
      return std::make_unique<CRovaReceiver>(engine, std::move(key), vendorId, productId);
    case 9:
      return std::make_unique<CRovaGamingReceiver>(engine, std::move(key), vendorId, productId);
    default:
      return nullptr;
  }
}

}  // namespace engine
