/*
 * Keeps lists of catalogue argument sets per device and feature in the current user's registry.
 * identity names a device by model and unit ids from feature 0x0003; store and load use that name
 * as a subkey and the feature id as the value name, holding the list in the binary form encode
 * writes and decode reads.
 */
#include "devio/features/kept_settings.h"

#include <algorithm>
#include <cstdio>

#include "devio/error_record.h"
#include "devio/feature.h"
#include "devio/ifeature0003_firmware_info.h"
#include "platform/registry.h"

namespace devio::kept_settings {
namespace {

constexpr char kKey[] = "SOFTWARE\\Kestova\\devio\\PendingChanges";
constexpr uint8_t kVersion = 1;

// Only the low 16 bits are used: 0x2121 gives "Feature2121", 11 characters, inside the 16-byte
// buffer.
std::string value_name(int feature_id) {
  char name[16];
  std::snprintf(name, sizeof name, "Feature%04X", feature_id & 0xFFFF);
  return name;
}

std::string key_of(const std::string& identity) {
  return std::string(kKey) + "\\" + identity;
}

}  // namespace

// Empty when feature 0x0003 is absent or a read fails, which store and load treat as failure.
// Model 0x1234ABCD with unit 0x42 gives "1234ABCD-00000042".
std::string identity(IDevice& device) {
  ErrorRecordGuard keep;
  auto info = feature_as<IFeature0003FirmwareInfo>(device, IFeature0003FirmwareInfo::kId);
  if (!info) return {};
  uint32_t unit = 0, model = 0;
  if (!info->GetEntityCount(nullptr, &unit, nullptr, nullptr, nullptr, nullptr, nullptr, 1) ||
      !info->GetModelId(&model)) {
    return {};
  }
  char text[24];
  std::snprintf(text, sizeof text, "%08X-%08X", model, unit);
  return text;
}

namespace {
// Declared ahead because decode, defined first, calls it.
bool decode_entries(const std::vector<uint8_t>& value, std::vector<catalogue::Args>& list);
}  // namespace

// Layout: version byte, entry count as two big-endian bytes (capped at 0xFFFF), then per entry a
// count byte, each number as eight big-endian bytes, a length byte and the bytes. Numbers {5} with
// bytes {0xAA} give 01 00 01 01 00 00 00 00 00 00 00 05 01 AA.
std::vector<uint8_t> encode(const std::vector<catalogue::Args>& list) {
  const size_t count = std::min<size_t>(list.size(), 0xFFFF);
  std::vector<uint8_t> out{kVersion, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  for (size_t e = 0; e < count; ++e) {
    const catalogue::Args& args = list[e];
    out.push_back(static_cast<uint8_t>(args.numbers.size()));
    for (int64_t n : args.numbers) {
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
      }
    }
    out.push_back(static_cast<uint8_t>(args.bytes.size()));
    out.insert(out.end(), args.bytes.begin(), args.bytes.end());
  }
  return out;
}

// A damaged value leaves the list empty, never partly filled.
bool decode(const std::vector<uint8_t>& value, std::vector<catalogue::Args>& list) {
  list.clear();
  if (!decode_entries(value, list)) {
    list.clear();
    return false;
  }
  return true;
}

namespace {

bool decode_entries(const std::vector<uint8_t>& value, std::vector<catalogue::Args>& list) {
  size_t at = 0;
  // at never passes value.size(), so the subtraction cannot wrap.
  auto take = [&](size_t n) {
    if (value.size() - at < n) return false;
    at += n;
    return true;
  };
  if (!take(3) || value[0] != kVersion) return false;
  const size_t entries = static_cast<size_t>(value[1] << 8 | value[2]);
  for (size_t e = 0; e < entries; ++e) {
    catalogue::Args args;
    if (!take(1)) return false;
    const size_t numbers = value[at - 1];
    for (size_t i = 0; i < numbers; ++i) {
      if (!take(8)) return false;
      uint64_t n = 0;
      for (size_t b = at - 8; b < at; ++b) n = n << 8 | value[b];
      args.numbers.push_back(static_cast<int64_t>(n));
    }
    if (!take(1)) return false;
    const size_t bytes = value[at - 1];
    if (!take(bytes)) return false;
    args.bytes.assign(value.begin() + static_cast<long>(at - bytes),
                      value.begin() + static_cast<long>(at));
    list.push_back(std::move(args));
  }
  // Trailing bytes after the last entry reject the whole value.
  return at == value.size();
}

}  // namespace

bool store(const std::string& identity, int feature_id, const std::vector<catalogue::Args>& list) {
  using namespace platform::registry;
  if (identity.empty()) return false;
  // An empty list deletes the value; a missing key or value still counts as success, and the key
  // goes once no values remain.
  if (list.empty()) {
    Key key;
    if (Key::open(Hive::CurrentUser, key_of(identity), key) != kSuccess) return true;
    const Status deleted = key.deleteValue(value_name(feature_id));
    std::vector<std::string> left;
    if (key.values(left) == kSuccess && left.empty()) {
      Key::remove(Hive::CurrentUser, key_of(identity));
    }
    return deleted == kSuccess || deleted == kNotFound;
  }
  Key key;
  if (Key::create(Hive::CurrentUser, key_of(identity), key) != kSuccess) return false;
  return key.writeBinary(value_name(feature_id), encode(list)) == kSuccess;
}

std::vector<catalogue::Args> load(const std::string& identity, int feature_id) {
  using namespace platform::registry;
  std::vector<catalogue::Args> list;
  if (identity.empty()) return list;
  Key key;
  if (Key::open(Hive::CurrentUser, key_of(identity), key) != kSuccess) return list;
  std::vector<uint8_t> value;
  if (key.readBinary(value_name(feature_id), value) != kSuccess) return list;
  if (!decode(value, list)) list.clear();
  return list;
}

}  // namespace devio::kept_settings
