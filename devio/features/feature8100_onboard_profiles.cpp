/*
 * Implements the onboard profiles feature directly on the Feature base, building each command by
 * hand. 16-bit arguments are packed high byte first and sent through Exchange with the number of
 * reply bytes each operation needs, and big-endian fields are decoded from the reply.
 * Notifications for a profile switch or a resolution change become Report callbacks. ReadSector
 * and WriteSector drive the per-chunk commands to move a whole sector. Reads advance the address
 * by the bytes gathered so far, and writes go as begin, then pieces of kDataChunk bytes, then end.
 */
#include "devio/features/feature8100_onboard_profiles.h"

#include <algorithm>

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature8100OnboardProfiles");

enum Function : int {
  kGetInfo = 0,
  kSetOnboardMode = 1,
  kIsOnboardMode = 2,
  kSetActiveProfile = 3,
  kGetActiveProfile = 4,
  kReadData = 5,
  kBeginWrite = 6,
  kWriteData = 7,
  kEndWrite = 8,
  kExecuteMacro = 9,
  kExecuteMacroWithResult = 10,
  kGetResolution = 11,
  kSetResolution = 12,
};

enum Notification : int { kProfileActivated = 0, kResolutionChanged = 1 };

constexpr size_t kInfoLength = 10;
constexpr Byte kOnboardMode = 1, kHostMode = 2;

Byte Hi(uint16_t v) {
  return static_cast<Byte>(v >> 8);
}
Byte Lo(uint16_t v) {
  return static_cast<Byte>(v);
}
uint16_t Be16(const std::vector<Byte>& r, size_t at) {
  // Example: bytes 0x01 and 0x2C at `at` give 0x012C, which is 300.
  return static_cast<uint16_t>(r[at] << 8 | r[at + 1]);
}

}  // namespace

void register_feature8100_onboard_profiles() {
  register_feature_class<Feature8100OnboardProfiles>(IFeature8100OnboardProfiles::kId, &g_log);
}

Feature8100OnboardProfiles::Feature8100OnboardProfiles(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature8100OnboardProfiles::kId, index, std::move(device)) {}

bool Feature8100OnboardProfiles::Exchange(const char* operation, int function, const Params& params,
                                          size_t need, std::vector<Byte>& result) {
  if (!sendFeatureQuery(Query(function).with(params).need(need), result)) {
    // Too-short replies are not traced here; ReadData traces its own, with the byte count.
    if (error_record().err != CommandResponseTooShort) {
      DEVIO_LOG(g_log, kLogDebug, "Feature8100OnboardProfiles::%s failed", operation);
    }
    return false;
  }
  return true;
}

bool Feature8100OnboardProfiles::GetOnboardProfilesInfo(OnboardProfilesInfo* info) {
  std::vector<Byte> r;
  if (!Exchange("GetOnboardProfilesInfo", kGetInfo, {}, kInfoLength, r)) return false;
  OnboardProfilesInfo decoded;
  decoded.memoryModel = r[0];
  decoded.profileFormat = r[1];
  decoded.macroFormat = r[2];
  decoded.profileCount = r[3];
  decoded.profileCountOem = r[4];
  decoded.buttonCount = r[5];
  decoded.sectorCount = r[6];
  decoded.sectorSize = Be16(r, 7);
  // Byte 9 holds two 2-bit fields, and each flag is set only when its field is exactly binary 10.
  // For example, 0x0A sets both flags and 0x03 sets neither.
  decoded.flagLowPair = (r[9] & 0x03) == 0x02;
  decoded.flagHighPair = (r[9] & 0x0C) == 0x08;
  // info is written only after the whole reply is decoded, and only when it is non-null.
  if (info) *info = decoded;
  return true;
}

bool Feature8100OnboardProfiles::SetOnboardMode(bool onboard) {
  std::vector<Byte> r;
  return Exchange("SetOnboardMode", kSetOnboardMode, {onboard ? kOnboardMode : kHostMode}, 0, r);
}

bool Feature8100OnboardProfiles::IsOnboardMode(bool* onboard) {
  std::vector<Byte> r;
  if (!Exchange("IsOnboardMode", kIsOnboardMode, {}, 1, r)) return false;
  // Any mode byte other than kOnboardMode reads as not onboard.
  if (onboard) *onboard = r[0] == kOnboardMode;
  return true;
}

bool Feature8100OnboardProfiles::SetActiveProfile(ProfileId profile) {
  const auto p = static_cast<uint16_t>(profile);
  std::vector<Byte> r;
  // The profile id goes out as two bytes, high byte first: 0x0102 sends 0x01 then 0x02.
  return Exchange("SetActiveProfile", kSetActiveProfile, {Hi(p), Lo(p)}, 0, r);
}

bool Feature8100OnboardProfiles::GetActiveProfile(ProfileId* profile) {
  std::vector<Byte> r;
  if (!Exchange("GetActiveProfile", kGetActiveProfile, {}, 2, r)) return false;
  const uint16_t p = Be16(r, 0);
  DEVIO_LOG(g_log, kLogDebug, "Feature8100OnboardProfiles::GetActiveProfile returned 0x%x", p);
  if (profile) *profile = static_cast<ProfileId>(p);
  return true;
}

bool Feature8100OnboardProfiles::ReadData(uint16_t sector, uint16_t address,
                                          std::vector<Byte>* bytes) {
  std::vector<Byte> r;
  if (!Exchange("ReadData", kReadData, {Hi(sector), Lo(sector), Hi(address), Lo(address)},
                kDataChunk, r)) {
    if (error_record().err == CommandResponseTooShort) {
      DEVIO_LOG(g_log, kLogDebug,
                "Feature8100OnboardProfiles::ReadData returned too few bytes (%d)",
                static_cast<int>(r.size()));
    }
    return false;
  }
  DEVIO_LOG(g_log, kLogDebug,
            "Feature8100OnboardProfiles::ReadData read %d bytes from sector %d sectorAddr %d",
            static_cast<int>(r.size()), sector, address);
  if (bytes) *bytes = std::move(r);
  return true;
}

bool Feature8100OnboardProfiles::BeginWrite(uint16_t sector, uint16_t address, uint16_t length) {
  std::vector<Byte> r;
  return Exchange("BeginWrite", kBeginWrite,
                  {Hi(sector), Lo(sector), Hi(address), Lo(address), Hi(length), Lo(length)}, 0, r);
}

bool Feature8100OnboardProfiles::WriteData(const std::vector<Byte>& bytes, uint16_t* value) {
  // The write is refused before any command is sent: an empty piece, or one longer than
  // kDataChunk, fails as Qrp20Error2.
  if (bytes.empty() || bytes.size() > kDataChunk) {
    DEVIO_LOG(g_log, kLogDebug, "Feature8100OnboardProfiles::WriteData invalid parameter");
    set_error(Qrp20Error2);
    return false;
  }
  Params p(bytes);
  // The command always carries exactly kDataChunk bytes, and a shorter piece is padded with zeros.
  // With a 16-byte chunk, 5 bytes go out followed by 11 zeros.
  p.resize(kDataChunk, 0);
  std::vector<Byte> r;
  if (!Exchange("WriteData", kWriteData, p, 2, r)) return false;
  if (value) *value = Be16(r, 0);
  return true;
}

bool Feature8100OnboardProfiles::EndWrite() {
  std::vector<Byte> r;
  return Exchange("EndWrite", kEndWrite, {}, 0, r);
}

bool Feature8100OnboardProfiles::ExecuteMacro(uint16_t first, uint16_t second) {
  std::vector<Byte> r;
  return Exchange("ExecuteMacro", kExecuteMacro, {Hi(first), Lo(first), Hi(second), Lo(second)}, 0,
                  r);
}

bool Feature8100OnboardProfiles::ExecuteMacro(uint16_t value, std::vector<Byte>* bytes) {
  std::vector<Byte> r;
  // There is no minimum reply length: whatever the device returns is handed over, even if it is
  // empty.
  if (!Exchange("ExecuteMacro", kExecuteMacroWithResult, {Hi(value), Lo(value)}, 0, r)) {
    return false;
  }
  if (bytes) *bytes = std::move(r);
  return true;
}

bool Feature8100OnboardProfiles::GetActiveProfileResolution(int* index) {
  std::vector<Byte> r;
  // An answer without result bytes has no index to give: it fails as short.
  if (!Exchange("GetActiveProfileResolution", kGetResolution, {}, 1, r)) return false;
  if (index) *index = r[0];
  return true;
}

bool Feature8100OnboardProfiles::SetActiveProfileResolution(Byte index) {
  std::vector<Byte> r;
  return Exchange("SetActiveProfileResolution", kSetResolution, {index}, 0, r);
}

void Feature8100OnboardProfiles::handle_notification(int function,
                                                     const std::vector<Byte>& payload) {
  // An empty payload is ignored for both notifications, and a profile activation also needs two
  // bytes to form the id.
  if (payload.empty()) return;
  if (function == kProfileActivated && payload.size() >= 2) {
    const auto profile = static_cast<ProfileId>(Be16(payload, 0));
    Producer<Report>::produce([profile](Report* s) { s->onProfileActivated(profile); },
                              "Feature8100OnboardProfiles::Report::onProfileActivated");
  } else if (function == kResolutionChanged) {
    const int index = payload[0];
    Producer<Report>::produce(
        [index](Report* s) { s->onActiveProfileResolutionChanged(index); },
        "Feature8100OnboardProfiles::Report::onActiveProfileResolutionChanged");
  }
}

bool ReadSector(IFeature8100OnboardProfiles& feature, uint16_t sector, size_t length,
                std::vector<Byte>* bytes) {
  std::vector<Byte> collected;
  collected.reserve(length);
  // Each chunk is read at the count gathered so far, so the address advances by what the device
  // actually returned, and the last chunk is cut to fit the length. Example: length 40 with
  // 16-byte chunks reads at 0, 16 and 32, and keeps 8 bytes of the last chunk.
  while (collected.size() < length) {
    std::vector<Byte> chunk;
    if (!feature.ReadData(sector, static_cast<uint16_t>(collected.size()), &chunk)) return false;
    const size_t take = std::min(chunk.size(), length - collected.size());
    collected.insert(collected.end(), chunk.begin(), chunk.begin() + static_cast<long>(take));
  }
  if (bytes) *bytes = std::move(collected);
  return true;
}

bool WriteSector(IFeature8100OnboardProfiles& feature, uint16_t sector,
                 const std::vector<Byte>& bytes) {
  // An empty vector still sends begin and end, with no pieces in between.
  if (!feature.BeginWrite(sector, 0, static_cast<uint16_t>(bytes.size()))) return false;
  // Example: 40 bytes go as pieces of 16, 16 and 8, and WriteData pads the last piece to a full
  // chunk.
  for (size_t at = 0; at < bytes.size(); at += IFeature8100OnboardProfiles::kDataChunk) {
    const size_t n = std::min(IFeature8100OnboardProfiles::kDataChunk, bytes.size() - at);
    std::vector<Byte> piece(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(at + n));
    // A failed piece stops the write without sending EndWrite.
    if (!feature.WriteData(piece, nullptr)) return false;
  }
  return feature.EndWrite();
}

}  // namespace devio
