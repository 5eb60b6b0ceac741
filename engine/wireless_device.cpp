/*
 * Wraps one device paired to a receiver: each register read, register write, feature call and long
 * update write goes through the receiver's channel tagged with this device's index. Calls are
 * refused locally while the link is lost. An arrival notification is parsed by
 * ArrivalPayload::From and sorted into type, model and radio type by the static helpers. The
 * parsed arrival is fed to Initialize once and to UpdateLink on later arrivals, which tracks the
 * link in an atomic and three signals. ProtocolVersion asks the device once and caches a known
 * answer. Firmware, battery and update-mode requests choose between register reads and feature
 * calls by that answer, caching each looked-up feature index under featureMutex_.
 */
#include "engine/wireless_device.h"

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/qrp_status.h"
#include "engine/receiver.h"
#include "engine/text.h"

namespace engine {

namespace {

constexpr uint16_t kFeatureRoot = 0x0000;
constexpr uint16_t kFeatureFirmwareInfo = 0x0003;
constexpr uint16_t kFeatureDfuControl = 0x00C0;
constexpr uint16_t kFeatureBattery = 0x1000;
constexpr uint16_t kFeatureDeviceStatus = 0x1D4B;

constexpr uint8_t kRegPairingInfo = 0xB5;
constexpr uint8_t kRegBatteryStatus = 0x07;
constexpr uint8_t kRegBatteryMileage = 0x0D;
constexpr uint8_t kRegMode = 0xF0;

// ReadBattery returns code 1 only after more than this many register-protocol reads in a row got
// no answer; any successful read resets the count.
constexpr int kBatteryFailuresBeforeGivingUp = 10;

}  // namespace

ArrivalPayload ArrivalPayload::From(const std::vector<uint8_t>& report) {
  ArrivalPayload a;
  // Bytes past the end of a short report read as 0, so a report of three bytes or fewer yields
  // protocol 0, which Initialize rejects.
  auto at = [&](size_t i) -> uint8_t { return i < report.size() ? report[i] : 0; };
  a.protocol = at(3);
  a.typeNibble = at(4) & 0x0F;
  a.linkLost = (at(4) & 0x40) != 0;
  // The product id is little-endian: bytes 5 and 6 of 0x34, 0x12 give 0x1234; productHigh keeps
  // byte 6 alone for protocol-2 model ids.
  a.productId = static_cast<uint16_t>(at(5) | at(6) << 8);
  a.productHigh = at(6);
  return a;
}

CWirelessDevice::CWirelessDevice(Engine& engine, CReceiver& receiver, uint8_t index,
                                 int32_t devType)
    : CDevice(engine), receiver_(receiver), index_(index) {
  // The type and parent are set at construction, so the record names its receiver before
  // Initialize runs.
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    r.DevType = devType;
    r.Parent = receiver.Handle();
  });
}

CWirelessDevice::~CWirelessDevice() = default;

int32_t CWirelessDevice::DevTypeFor(const ArrivalPayload& a) {
  // Protocol 2 always gives a mouse, whatever the nibble; otherwise nibble 1 gives 2, nibble 2
  // gives 1, and nibbles 0, 5, 6 and 13 to 15 give ROVA_DEVTYPE_UNKNOWN.
  if (a.protocol == 2) return ROVA_DEVTYPE_MOUSE;
  switch (a.typeNibble) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 5;
    case 7:
      return 6;
    case 8:
      return 7;
    case 9:
      return 8;
    case 10:
      return 9;
    case 11:
      return 10;
    case 12:
      return 11;
    default:
      return ROVA_DEVTYPE_UNKNOWN;
  }
}

uint32_t CWirelessDevice::ModelIdFor(const ArrivalPayload& a) {
  // Each protocol group gets its own base above 0xFFFF, so ids of different groups never collide:
  // protocol 1 with product id 0x1234 gives 0x11234, and protocol 2 with high byte 0x12 gives
  // 0x20012; other protocols give 0.
  switch (a.protocol) {
    case 1:
      return 0x10000u + a.productId;
    case 2:
      return 0x20000u + a.productHigh;
    case 3:
    case 4:
    case 5:
    case 12:
      return 0x30000u + a.productId;
    default:
      return 0;
  }
}

// Protocols 1, 2 and 5 fix the radio type; every other protocol takes the receiver's family code.
int32_t CWirelessDevice::RadioTypeFor(const ArrivalPayload& a, int receiverFamily) {
  switch (a.protocol) {
    case 1:
      return 1;
    case 2:
      return 0;
    case 5:
      return 5;
    default:
      return receiverFamily;
  }
}

bool CWirelessDevice::Initialize(const ArrivalPayload& arrival) {
  productId_ = arrival.productId;
  // Model and radio type are stored before the protocol check, so even a rejected arrival leaves
  // them in the record.
  const uint32_t model = ModelIdFor(arrival);
  const int32_t radioType = RadioTypeFor(arrival, receiver_.FamilyCode());
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    r.ModelID = model;
    r.RadioType = radioType;
  });
  const uint8_t p = arrival.protocol;
  // Protocols 0, 8, 9, 11 and 13 and above are refused; on false the caller drops the object.
  if (p == 0 || p == 8 || p == 9 || p == 11 || p >= 13) return false;
  // Radio type 0 skips the name, pairing and firmware reads and the link update, leaving the link
  // unknown; the battery read still goes out, because only a lost link refuses calls.
  if (radioType != 0) {
    FetchDeviceName();
    FetchPairingInfo();
    UpdateLink(arrival);
    ReadFirmwareInfo();
  } else {
    UpdateInfo([](ROVA_DEVICE_INFO& r) { r.RadioStatus = ROVA_NOT_QUERIED; });
    StoreBattery(ReadBattery());
  }
  return true;
}

bool CWirelessDevice::UpdateLink(const ArrivalPayload& arrival) {
  const int state = arrival.linkLost ? kLinkLost : kLinkUp;
  // announced_ is set on every linked arrival, even when the state below does not change.
  if (state == kLinkUp) announced_->set();
  // exchange stores the new state and returns the old one, so only one caller seeing the same
  // state performs the transition; repeating the current state sends no event and touches no
  // signal.
  if (link_.exchange(state) != state) {
    int32_t radio;
    if (state == kLinkLost) {
      radio = ROVA_LINKLOSS;
      // The up and lost signals are kept opposite: the one being left is reset before the other is
      // set.
      linkUp_->reset();
      linkLost_->set();
      UpdateInfo([&](ROVA_DEVICE_INFO& r) { r.RadioStatus = radio; });
    } else {
      radio = ROVA_ACTIVE;
      linkLost_->reset();
      linkUp_->set();
      UpdateInfo([&](ROVA_DEVICE_INFO& r) { r.RadioStatus = radio; });
      Log(kLogVerbose, "ACTIVE_DEVICE_EVENT notified  id[%04x]", arrival.productId);
      const ROVA_DEVICE_INFO info = Info();
      // Outside an update job, a device whose update status is unknown or failed, or whose
      // firmware number is 0, triggers a repository refresh.
      if (!InDfu() && (info.DFUStatus == ROVA_DFU_STATUS_UNKNOWN ||
                       info.DFUStatus == ROVA_DFU_STATUS_FAILED || FirmwareNumber() == 0)) {
        Log(kLogVerbose,
            "Device Refresh with DFU_STATUS UNKNOWN/FAILED will invoke a repository refresh");
        engine_.Dfu().RequestRefresh();
      }
      // The battery is reread on each link-up unless the stored code is 1, which ReadBattery
      // returns after too many unanswered reads.
      if (info.Battery != 1 && !InDfu()) StoreBattery(ReadBattery());
    }
    // Before the device is started no event is sent; the new RadioStatus is still kept in the
    // record.
    if (Started()) engine_.Dispatcher().Send(Handle(), ROVA_EVT_WIRELESS_STATUS, radio);
  }
  // The object stays when the arrival's model id matches the stored one or the device is in an
  // update job; any other model returns false.
  return ModelIdFor(arrival) == Info().ModelID || InDfu();
}

bool CWirelessDevice::OwnsWireless(ROVA_HANDLE receiver, uint8_t index) const {
  return receiver == receiver_.Handle() && index == index_;
}

// ---- Register and feature access through the receiver ----

ROVASTATUS CWirelessDevice::GetRegister(uint8_t address, size_t length,
                                        const std::array<uint8_t, 3>& params,
                                        std::vector<uint8_t>& payload, int* raw) {
  // Reads are refused only on a lost link, so they still go out while the link is unknown;
  // SetRegister and LongCommandWrite require it to be up.
  if (link_ == kLinkLost) {
    if (raw != nullptr) *raw = qrp::kErrLinkLoss;
    return ROVA_LINK_LOSS;
  }
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, "DVC-GET [Index %02x Addr %02x] %s", index_, address,
        hexDump(params.data(), params.size()).c_str());
  }
  const auto start = platform::clock().now();
  const int code = receiver_.Channel().GetRegister(index_, address, length, params, payload);
  if (LogWants(kLogVerbose)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - start)
            .count();
    // The answer is dumped only on success; a failed call logs an empty dump.
    const std::string dump = hexDump(payload.data(), code == 0 ? payload.size() : 0);
    for (int level : {kLogTrace, kLogVerbose}) {
      Log(level, "DVC-RES [Index %02x Addr %02x] %s [ms: %d]", index_, address, dump.c_str(),
          static_cast<int>(ms));
    }
  }
  if (raw != nullptr) *raw = code;
  // The raw channel code is kept for callers that log it, and the return value is its mapped
  // ROVASTATUS.
  return MapQrpStatus(code);
}

ROVASTATUS CWirelessDevice::SetRegister(uint8_t address, const std::vector<uint8_t>& payload,
                                        int* raw) {
  if (link_ != kLinkUp) {
    if (raw != nullptr) *raw = qrp::kErrLinkLoss;
    return ROVA_LINK_LOSS;
  }
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, "DVC-SET [Index %02x Addr %02x] %s", index_, address,
        hexDump(payload.data(), payload.size()).c_str());
  }
  const int code = receiver_.Channel().SetRegister(index_, address, payload.data(), payload.size());
  if (raw != nullptr) *raw = code;
  return MapQrpStatus(code);
}

ROVASTATUS CWirelessDevice::FeatureCall(uint8_t featureIndex, uint8_t function,
                                        const std::array<uint8_t, 16>& params,
                                        std::array<uint8_t, 16>& result, int* raw) {
  if (link_ == kLinkLost) {
    if (raw != nullptr) *raw = qrp::kErrLinkLoss;
    return ROVA_LINK_LOSS;
  }
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, "DVC-GET [Index %02x SOFTWAREID %02x] %s", index_, kSoftwareId,
        hexDump(params.data(), params.size()).c_str());
  }
  const auto start = platform::clock().now();
  const int code = receiver_.Channel().FeatureCall(index_, featureIndex, function, params, result);
  if (LogWants(kLogTrace)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - start)
            .count();
    Log(kLogTrace, "DVC-RES [Index %02x SoftwareID %02x] %s [ms: %d]", index_, kSoftwareId,
        hexDump(result.data(), result.size()).c_str(), static_cast<int>(ms));
  }
  if (raw != nullptr) *raw = code;
  return MapQrpStatus(code);
}

int CWirelessDevice::LongCommandWrite(const std::array<uint8_t, 16>& packet,
                                      std::array<uint8_t, 3>& status) {
  constexpr uint8_t kRegisterUpdatePacket = 0xE2;
  // Unlike the other calls, this returns the raw channel code rather than a ROVASTATUS, and
  // kErrLinkLoss without sending.
  if (link_ != kLinkUp) return qrp::kErrLinkLoss;
  if (LogWants(kLogTrace)) {
    Log(kLogTrace, "DVC-SETCMD [Index %02x Addr %02x] %s", index_, kRegisterUpdatePacket,
        hexDump(packet.data(), packet.size()).c_str());
  }
  const auto start = platform::clock().now();
  const int code = receiver_.Channel().LongCommandWrite(index_, packet, status);
  if (LogWants(kLogTrace)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - start)
            .count();
    Log(kLogTrace, "DVC-RESCMD [Index %02x Addr %02x] %s [ms: %d]", index_, kRegisterUpdatePacket,
        hexDump(status.data(), status.size()).c_str(), static_cast<int>(ms));
  }
  return code;
}

int CWirelessDevice::LookupFeature(uint16_t featureId) {
  std::array<uint8_t, 16> params{};
  // The feature id goes big-endian into function 0 of the root feature at index 0: 0x1000 becomes
  // params 0x10, 0x00.
  params[0] = static_cast<uint8_t>(featureId >> 8);
  params[1] = static_cast<uint8_t>(featureId & 0xFF);
  std::array<uint8_t, 16> result{};
  if (FeatureCall(0, 0, params, result) != ROVA_SUCCESS) return -1;
  // Byte 0 of the answer is the index, and 0 means the feature is absent; every caller here treats
  // 0 and -1 alike as unavailable.
  return result[0];
}

int CWirelessDevice::ProtocolVersion() {
  // Only a known answer is useful from the cache: an unknown result is stored as unknown, so the
  // device is asked again on the next call.
  const int known = protocol_;
  if (known != kProtocolUnknown) return known;
  std::array<uint8_t, 16> result{};
  int raw = 0;
  FeatureCall(0, 1, {}, result, &raw);
  int version = kProtocolUnknown;
  // An answer of 2, 0 means feature protocol 2, and a first byte of 4 means protocol 4. An
  // invalid-sub-id error means a register device; any other answer or failure stays unknown.
  if (raw == qrp::kSuccess && result[0] == 2 && result[1] == 0) {
    version = kProtocolFeature2;
  } else if (raw == qrp::kSuccess && result[0] == 4) {
    version = kProtocolFeature4;
  } else if (raw == qrp::kErrInvalidSubId) {
    version = kProtocolRegister;  // the device took the root call's sub-id for a register's
  }
  protocol_ = version;
  return version;
}

// ---- Firmware ----

ROVASTATUS CWirelessDevice::ReadFirmwareInfo() {
  const int protocol = ProtocolVersion();
  // In an update job or on a register device, the version comes from registers and is stored even
  // when that read failed.
  if (InDfu() || protocol == kProtocolRegister) {
    FirmwareVersion v;
    const ROVASTATUS status = ReadFirmwareRegisters(*this, FirmwarePrefix(DevType()), v);
    StoreFirmware(v);
    return status;
  }
  if (protocol == kProtocolUnknown) return ROVA_DEVICE_ERROR;

  uint8_t feature;
  {
    std::lock_guard lock(featureMutex_);
    feature = firmwareFeature_;
  }
  // 255 marks a feature not yet looked up. The lookup runs outside the lock, so two threads may
  // both look it up; the later store wins.
  if (feature == 255) {
    const int found = LookupFeature(kFeatureFirmwareInfo);
    // A failed lookup or an absent feature is not cached, so it is tried again next time.
    if (found <= 0) return ROVA_DEVICE_ERROR;
    feature = static_cast<uint8_t>(found);
    std::lock_guard lock(featureMutex_);
    firmwareFeature_ = feature;
  }
  std::array<uint8_t, 16> result{};
  ROVASTATUS status = FeatureCall(feature, 0, {}, result);
  if (status != ROVA_SUCCESS) return status;
  // Function 0 gives the entity count; each entity is then read with function 1 and its number in
  // params[0].
  const int entities = result[0];
  FirmwareVersion v;
  bool main = false;
  for (int entity = 0; entity < entities; ++entity) {
    std::array<uint8_t, 16> params{};
    params[0] = static_cast<uint8_t>(entity);
    status = FeatureCall(feature, 1, params, result);
    if (status != ROVA_SUCCESS) return status;
    // The low nibble of byte 0 is the entity type. Type 0 fills prefix, number, release and build,
    // type 1 fills the bootloader version, and other types are skipped. A later entity of the same
    // type overwrites an earlier one.
    const int type = result[0] & 0x0F;
    if (type == 0) {
      main = true;
      v.prefix = std::string(reinterpret_cast<const char*>(&result[1]), 3);
      v.number = result[4];
      v.release = result[5];
      const uint32_t build = static_cast<uint32_t>(result[6]) << 8 | result[7];
      // The build is big-endian in bytes 6 and 7: 0x01, 0x2A gives 0x012A, while 0xFFFF is stored
      // as 0.
      v.build = build == 0xFFFF ? 0 : build;
    } else if (type == 1) {
      v.bootloaderMajor = static_cast<uint32_t>(result[4]) << 8 | result[5];
      v.bootloaderMinor = static_cast<uint32_t>(result[6]) << 8 | result[7];
    }
  }
  // Without a type-0 entity nothing is stored, even if a bootloader entity was read.
  if (!main) return ROVA_DEVICE_ERROR;
  StoreFirmware(v);
  return ROVA_SUCCESS;
}

// ---- Battery ----

int CWirelessDevice::BatteryFromMileage(const uint8_t* p) {
  // The top two bits of byte 2 choose the code: 1 gives 4, 2 gives 6 and 3 gives 5. With 0, the
  // low seven bits of byte 0 decide: 1 to 30 gives 2, 31 to 100 gives 3, and anything else 0. For
  // example, 0x96 reads as 22 and gives code 2.
  switch (p[2] >> 6) {
    case 1:
      return 4;
    case 2:
      return 6;
    case 3:
      return 5;
    default: {
      const int level = p[0] & 0x7F;
      if (level >= 1 && level <= 30) return 2;
      if (level >= 31 && level <= 100) return 3;
      return 0;
    }
  }
}

int CWirelessDevice::BatteryFromStatus(const uint8_t* p) {
  // When byte 1 is 0, byte 0 decides: 0 gives 0, 1 gives 2, and anything else 3. Byte 1 of 0x22
  // gives 6 and 0x23 gives 5; every other value gives 4.
  switch (p[1]) {
    case 0x00:
      return p[0] == 0 ? 0 : p[0] == 1 ? 2 : 3;
    case 0x22:
      return 6;
    case 0x23:
      return 5;
    default:
      return 4;
  }
}

int CWirelessDevice::ReadBattery() {
  if (ProtocolVersion() == kProtocolRegister) {
    std::vector<uint8_t> p;
    // Register 0x0D is tried first; register 0x07 is read only when that read fails or returns
    // fewer than three bytes.
    if (GetRegister(kRegBatteryMileage, 3, {0, 0, 0}, p) == ROVA_SUCCESS && p.size() >= 3) {
      batteryFailures_ = 0;
      return BatteryFromMileage(p.data());
    }
    if (GetRegister(kRegBatteryStatus, 3, {0, 0, 0}, p) == ROVA_SUCCESS && p.size() >= 3) {
      batteryFailures_ = 0;
      return BatteryFromStatus(p.data());
    }
    Log(kLogWarning, "Device is not answering to battery level requests");
    // Each call where both reads fail counts one failure: the first ten in a row return 0, and the
    // eleventh and later return 1.
    return ++batteryFailures_ > kBatteryFailuresBeforeGivingUp ? 1 : 0;
  }
  uint8_t feature;
  {
    std::lock_guard lock(featureMutex_);
    feature = batteryFeature_;
  }
  if (feature == 255) {
    const int found = LookupFeature(kFeatureBattery);
    if (found <= 0) return 0;
    feature = static_cast<uint8_t>(found);
    std::lock_guard lock(featureMutex_);
    batteryFeature_ = feature;
  }
  std::array<uint8_t, 16> result{};
  if (FeatureCall(feature, 0, {}, result) != ROVA_SUCCESS) return 0;
  // With the feature protocol, a nonzero byte 2 gives 4; otherwise byte 0 above 30 gives 3, and 30
  // or less gives 2. Failures here return 0 and are not counted.
  if (result[2] != 0) return 4;
  return result[0] > 30 ? 3 : 2;
}

void CWirelessDevice::StoreBattery(int code) {
  // changed records whether the code differs, so storing the same code again sends no event.
  bool changed = false;
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    changed = r.Battery != code;
    r.Battery = code;
  });
  // A device not yet announced has no handle the host knows: its arrival carries the code.
  if (changed && Started()) {
    engine_.Dispatcher().Send(Handle(), ROVA_EVT_BATTERY_STATUS, static_cast<uint32_t>(code));
  }
}

// ---- Name and pairing record ----

void CWirelessDevice::FetchDeviceName() {
  Log(kLogVerbose, " CWirelessDevice::FetchDeviceName() Entry!!!");
  // Only indices 1 to 14 and 0x75 are read. The receiver's register 0xB5 is asked with 0x40 plus
  // index minus one, so index 2 gives 0x41.
  if ((index_ < 1 || index_ > 14) && index_ != 0x75) {
    Log(kLogWarning, "Invalid device index");
  } else {
    const uint8_t param = static_cast<uint8_t>(0x40 + index_ - 1);
    std::vector<uint8_t> p;
    int raw = 0;
    const ROVASTATUS s = receiver_.GetRegister(kRegPairingInfo, 16, {param, 0, 0}, p, &raw);
    if (s != ROVA_SUCCESS) {
      Log(kLogWarning, " Unable to read device (0x%X) name. Reason:0x%X.", Info().ModelID,
          static_cast<unsigned>(raw));
    } else {
      // Padding the answer to 16 bytes keeps the log and the length check within the buffer.
      p.resize(16, 0);
      Log(kLogVerbose,
          "Retrieving Rova device name: 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x "
          "0X%x 0X%x 0X%x 0X%x 0X%x",
          p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13],
          p[14], p[15]);
      // Byte 1 holds the name length, which may be at most 14 to fit bytes 2 to 15. The name stops
      // early at a zero byte, and each byte becomes one UTF-16 unit.
      const size_t length = p[1];
      if (length > p.size() - 2) {
        // The name would run past the answer: keep the old one.
        Log(kLogWarning, " Unable to read device (0x%X) name. Reason:0x%X.", Info().ModelID,
            static_cast<unsigned>(qrp::kErrInvalidValue));
      } else {
        std::u16string name;
        for (size_t i = 0; i < length && p[2 + i] != 0; ++i) name.push_back(p[2 + i]);
        UpdateInfo([&](ROVA_DEVICE_INFO& r) { setRecordText(r.Name, name); });
      }
    }
  }
  Log(kLogVerbose, "CWirelessDevice::FetchDeviceName() Exit!!!");
}

void CWirelessDevice::FetchPairingInfo() {
  if ((index_ < 1 || index_ > 14) && index_ != 0x75) {
    Log(kLogWarning, "Invalid device index");
    return;
  }
  // The pairing record uses 0x30 plus index minus one, so index 3 gives 0x32.
  const uint8_t param = static_cast<uint8_t>(0x30 + index_ - 1);
  std::vector<uint8_t> p;
  int raw = 0;
  if (receiver_.GetRegister(kRegPairingInfo, 16, {param, 0, 0}, p, &raw) != ROVA_SUCCESS ||
      p.size() < 10) {
    Log(kLogWarning, "Unable to read device (0x%X) pairing info. Reason:0x%X.", Info().ModelID,
        static_cast<unsigned>(raw));
    return;
  }
  // The serial number is the product id, then bytes 1 to 4 in hex: id 0x1234 with bytes 0A 0B 0C
  // 0D gives 1234-0A-0B-0C-0D. The low nibble of byte 9 becomes the slider.
  const std::string sn = format("%04X-%02X-%02X-%02X-%02X", productId_, p[1], p[2], p[3], p[4]);
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    setRecordText(r.SN, sn);
    r.Slider = p[9] & 0x0F;
  });
}

// ---- Update mode, status notifications ----

ROVASTATUS CWirelessDevice::SwitchToDfuMode() {
  const int protocol = ProtocolVersion();
  // Register devices get the text OTA written to register 0xF0. Feature devices get DFU in the
  // first three parameter bytes of the DFU-control feature's function 0. An unknown protocol
  // returns ROVA_INVALID_HANDLE.
  if (protocol == kProtocolRegister) {
    Log(kLogVerbose, "Switching to DFU mode");
    return SetRegister(kRegMode, {'O', 'T', 'A'});
  }
  if (protocol == kProtocolFeature2 || protocol == kProtocolFeature4) {
    uint8_t feature;
    {
      std::lock_guard lock(featureMutex_);
      feature = dfuFeature_;
    }
    if (feature == 255) {
      const int found = LookupFeature(kFeatureDfuControl);
      if (found <= 0) return ROVA_DEVICE_ERROR;
      feature = static_cast<uint8_t>(found);
      std::lock_guard lock(featureMutex_);
      dfuFeature_ = feature;
    }
    std::array<uint8_t, 16> params{};
    params[0] = 'D';
    params[1] = 'F';
    params[2] = 'U';
    std::array<uint8_t, 16> result{};
    return FeatureCall(feature, 0, params, result);
  }
  return ROVA_INVALID_HANDLE;
}

void CWirelessDevice::OnDeviceStatusNotification(const std::vector<uint8_t>& report) {
  // The feature index is looked up anew, with a feature call, on every notification. A report
  // matches when byte 2 equals that index and byte 6 is 1; reports shorter than seven bytes are
  // ignored.
  const int feature = LookupFeature(kFeatureDeviceStatus);
  if (feature > 0 && report.size() > 6 && report[2] == feature && report[6] == 1) OnPowerUp();
}

void CWirelessDevice::OnPowerUp() {
  Log(kLogVerbose, "POWER UP ... invoking a Repository refresh");
  engine_.Dfu().RequestRefresh();
  // Unlike the link and battery events, this event is sent without checking Started().
  engine_.Dispatcher().Send(Handle(), ROVA_EVT_DEVICE_POWER_UP, 0);
}

ROVASTATUS CWirelessDevice::Unpair() {
  return receiver_.UnpairIndex(index_);
}

}  // namespace engine
