/*
 * Implements the firmware-info feature (id 0x0003). Function 0 returns the entity count and the
 * device identity fields. Function 1 returns one entity's type, prefix, BCD version and build. The
 * string overload, the formatted version, the lookup by type and the model and ext ids are built
 * on these two calls. Those that scan entities, and the id getters, ask for cached answers.
 */
#include "devio/feature0003_firmware_info.h"

#include <cstdio>

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature0003FirmwareInfo");

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Four upper-case hex digits, most significant first: 0x0102 gives "0102".
std::string hex4(uint16_t v) {
  return {kHexDigits[(v >> 12) & 0xF], kHexDigits[(v >> 8) & 0xF], kHexDigits[(v >> 4) & 0xF],
          kHexDigits[v & 0xF]};
}

// Big-endian value from bytes `at` and `at`+1. Callers pad or require enough bytes before calling.
uint16_t be16(const std::vector<Byte>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

void register_feature0003_firmware_info() {
  register_feature_class<Feature0003FirmwareInfo>(0x0003, &g_log);
}

// Returns the value unchanged when every nibble is 0-9. Otherwise it treats the value as a plain
// number, caps it at 9999 and packs its four decimal digits into nibbles. For example, 0x04D2
// (1234) has a D nibble and becomes 0x1234, and 0xFFFF (65535) caps to 0x9999.
uint16_t normalise_bcd(uint16_t value) {
  bool decimal = true;
  for (int shift = 0; shift < 16; shift += 4) decimal = decimal && ((value >> shift) & 0xF) < 10;
  if (decimal) return value;
  unsigned plain = value > 9999 ? 9999 : value;
  return static_cast<uint16_t>((plain / 1000) << 12 | (plain / 100 % 10) << 8 |
                               (plain / 10 % 10) << 4 | plain % 10);
}

Feature0003FirmwareInfo::Feature0003FirmwareInfo(Byte index, std::weak_ptr<IDevice> device)
    : Feature(0x0003, index, std::move(device)) {}

// Only one result byte is required. The answer is padded to 14 bytes, so the unit id (bytes 1-4),
// transport (5-6), the three pids (7-12) and the ext id (13) read as 0 when absent.
bool Feature0003FirmwareInfo::GetEntityCount(int* count, uint32_t* unitId, uint16_t* transport,
                                             uint16_t* pid1, uint16_t* pid2, uint16_t* pid3,
                                             Byte* extMId, int use_cache) {
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(0).need(1).cached(use_cache), r)) return false;
  r.resize(14, 0);
  const uint32_t unit = static_cast<uint32_t>(r[1]) << 24 | r[2] << 16 | r[3] << 8 | r[4];
  if (count) *count = r[0];
  if (unitId) *unitId = unit;
  if (transport) *transport = be16(r, 5);
  if (pid1) *pid1 = be16(r, 7);
  if (pid2) *pid2 = be16(r, 9);
  if (pid3) *pid3 = be16(r, 11);
  if (extMId) *extMId = r[13];
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0003FirmwareInfo::GetEntityCount(*count = %d, *unitId = 0x%08x, *transport = "
            "0x%04x, pid1 = 0x%04x, pid2 = 0x%04x, pid3 = 0x%04x, extMId = %d)",
            r[0], unit, be16(r, 5), be16(r, 7), be16(r, 9), be16(r, 11), r[13]);
  return true;
}

bool Feature0003FirmwareInfo::GetFwInfo(int entity, int* fwType, std::string* prefix,
                                        uint16_t* bcdVersion, uint16_t* bcdBuild, Byte* rdnf,
                                        std::vector<Byte>* extra_data, int use_cache) {
  std::vector<Byte> r;
  // Layout: type in the low nibble of byte 0, a 3-character prefix in bytes 1-3, version 4-5,
  // build 6-7, rdnf 8, extra data 9-15.
  const Query query = Query(1).with({static_cast<Byte>(entity)}).need(16).cached(use_cache);
  if (!sendFeatureQuery(query, r)) return false;
  const std::string pfx(reinterpret_cast<const char*>(&r[1]), 3);
  if (fwType) *fwType = r[0] & 0x0F;
  if (prefix) *prefix = pfx;
  if (bcdVersion) *bcdVersion = be16(r, 4);
  if (bcdBuild) *bcdBuild = be16(r, 6);
  if (rdnf) *rdnf = r[8];
  if (extra_data) extra_data->assign(r.begin() + 9, r.begin() + 16);
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0003FirmwareInfo::GetFwInfo(entity = %d, *fwType = %d, *prefix = %s, "
            "*bcdVersion = 0x%04x, *bcdBuild = 0x%04x, *rdnf = %d, *extra_data)",
            entity, r[0] & 0x0F, pfx.c_str(), be16(r, 4), be16(r, 6), r[8]);
  return true;
}

// Makes the same query as the numeric overload and renders version and build as four hex digits
// without normalising: 0x0105 gives "0105".
bool Feature0003FirmwareInfo::GetFwInfo(int entity, int* fwType, std::string* prefix,
                                        std::string* version, std::string* build, Byte* rdnf,
                                        std::vector<Byte>* extra_data, int use_cache) {
  int type = 0;
  std::string pfx;
  uint16_t v = 0, b = 0;
  Byte running = 0;
  if (!GetFwInfo(entity, &type, &pfx, &v, &b, &running, extra_data, use_cache)) return false;
  if (fwType) *fwType = type;
  if (prefix) *prefix = pfx;
  if (version) *version = hex4(v);
  if (build) *build = hex4(b);
  if (rdnf) *rdnf = running;
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0003FirmwareInfo::GetFwInfo(entity = %d, *fwType = %d, *prefix = %s, "
            "*version = %s, *build = %s, *rdnf = %d, *extra_data)",
            entity, type, pfx.c_str(), hex4(v).c_str(), hex4(b).c_str(), running);
  return true;
}

// Uses the first entity of type 0, skipping the others; NotPresent when none has type 0. A failing
// entity query ends the search with its own error.
bool Feature0003FirmwareInfo::GetFwFormattedVersion(std::string* text) {
  int count = 0;
  if (!GetEntityCount(&count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) {
    return false;
  }
  for (int entity = 0; entity < count; ++entity) {
    int type = 0;
    std::string prefix;
    uint16_t v = 0, b = 0;
    if (!GetFwInfo(entity, &type, &prefix, &v, &b, nullptr, nullptr, 1)) return false;
    if (type != 0) continue;
    const std::string version = hex4(normalise_bcd(v));
    const std::string build = hex4(normalise_bcd(b));
    std::string major = version.substr(0, 2);
    const std::string minor = version.substr(2, 2);
    if (prefix.size() == 3 && prefix[0] == 'U' && prefix[2] == ' ' && prefix[1] >= '0' &&
        prefix[1] <= '9') {
      // "U3 " style prefixes carry the major version's leading digit.
      major.insert(major.begin(), prefix[1]);
    }
    // Normalised texts hold decimal digits only.
    char out[32];
    // Example: version 0x1205 and build 0x0042 print as 12.5.42; with prefix "U3 " the major
    // becomes "312", giving 312.5.42.
    std::snprintf(out, sizeof out, "%d.%d.%d", std::stoi(major), std::stoi(minor),
                  std::stoi(build));
    if (text) *text = out;
    return true;
  }
  set_error(NotPresent, "no main firmware entity");
  return false;
}

// Out-parameters are written only for the first entity whose type matches, so they are left
// untouched when NotPresent is returned.
bool Feature0003FirmwareInfo::GetFwInfoByType(int type, std::string* prefix, uint16_t* bcdVersion,
                                              uint16_t* bcdBuild, Byte* rdnf,
                                              std::vector<Byte>* extra_data) {
  int count = 0;
  if (!GetEntityCount(&count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) {
    return false;
  }
  for (int entity = 0; entity < count; ++entity) {
    int t = 0;
    std::string p;
    uint16_t v = 0, b = 0;
    Byte running = 0;
    std::vector<Byte> extra;
    if (!GetFwInfo(entity, &t, &p, &v, &b, &running, &extra, 1)) return false;
    if (t != type) continue;
    if (prefix) *prefix = p;
    if (bcdVersion) *bcdVersion = v;
    if (bcdBuild) *bcdBuild = b;
    if (rdnf) *rdnf = running;
    if (extra_data) *extra_data = extra;
    return true;
  }
  set_error(NotPresent, "no firmware entity of that type");
  return false;
}

// Transport in the high 16 bits and pid1 in the low 16, e.g. transport 0x4002 with pid1 0x1234
// gives 0x40021234. A transport of 0 falls back to the device's pid.
bool Feature0003FirmwareInfo::GetModelId(uint32_t* model) {
  uint16_t transport = 0, pid1 = 0;
  if (!GetEntityCount(nullptr, nullptr, &transport, &pid1, nullptr, nullptr, nullptr, 1)) {
    return false;
  }
  uint32_t m;
  if (transport != 0) {
    m = static_cast<uint32_t>(transport) << 16 | pid1;
  } else {
    auto dev = device();
    if (!dev) {
      set_error(DeviceRemoved);
      return false;
    }
    m = dev->pid();
  }
  if (model) *model = m;
  DEVIO_LOG(g_log, kLogDebug, "Feature0003FirmwareInfo::GetModelId(*model = %x)", m);
  return true;
}

// Reads byte 13 of the entity-count answer, which is 0 when the answer is shorter than 14 bytes.
bool Feature0003FirmwareInfo::GetExtMId(Byte* extMId) {
  Byte ext = 0;
  if (!GetEntityCount(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ext, 1)) {
    return false;
  }
  if (extMId) *extMId = ext;
  DEVIO_LOG(g_log, kLogDebug, "Feature0003FirmwareInfo::GetExtMId(*extMId = %x)", ext);
  return true;
}

}  // namespace devio
