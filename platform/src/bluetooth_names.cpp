// Texts of the Bluetooth module: UUIDs, addresses and the identity of Bluetooth HID links.
#include <cstdio>
#include <cstring>

#include "platform/bluetooth.h"

namespace platform::bluetooth {
namespace {

// Tail of every UUID on the Bluetooth base; for 16-bit UUIDs only the four hex digits after the
// leading "0000" vary.
constexpr const char* kBaseUuidTail = "-0000-1000-8000-00805f9b34fb";
// Start of the ids that hidPhysicalId builds and parseHidPhysicalId reads back.
constexpr const char* kHidPhysicalPrefix = "bluetooth#";

// Value of one hex digit of either case, or -1 for any other character; every caller treats -1 as
// a rejection.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Only the 36-character form with "0000" in front and the base tail from index 8 is accepted, tail
// in any case; "0000180F-0000-1000-8000-00805F9B34FB" yields 0x180f.
bool shortUuid(const std::string& uuid, uint16_t& out) {
  if (uuid.size() != 36 || uuid.compare(0, 4, "0000") != 0) return false;
  if (lower(uuid.substr(8)) != kBaseUuidTail) return false;
  unsigned value = 0;
  for (size_t i = 4; i < 8; ++i) {
    int d = hexDigit(uuid[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  out = static_cast<uint16_t>(value);
  return true;
}

std::string uuidFromShort(uint16_t value) {
  char head[16];
  // Lower-case and zero-padded, so 0x2a4d gives "00002a4d" plus the tail, which is exactly the
  // form shortUuid reads back.
  std::snprintf(head, sizeof head, "0000%04x", value);
  return std::string(head) + kBaseUuidTail;
}

bool normaliseAddress(const std::string& text, std::string& out) {
  // Twelve hex digits, either bare or in six pairs joined by one separator kind.
  std::string digits;
  // With separators, the characters at indices 2, 5, 8, 11 and 14 must all equal the one at index
  // 2, so "aa:bb-cc:dd:ee:ff" is rejected.
  if (text.size() == 17) {
    const char sep = text[2];
    if (sep != ':' && sep != '_' && sep != '-') return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2) {
        if (text[i] != sep) return false;
      } else {
        digits += text[i];
      }
    }
  } else if (text.size() == 12) {
    digits = text;
  } else {
    return false;
  }
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(17);
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = hexDigit(digits[i]);
    if (d < 0) return false;
    // A colon goes before every pair after the first, so "a1b2c3d4e5f6" becomes
    // "A1:B2:C3:D4:E5:F6"; a non-hex digit fails the whole address and leaves out untouched.
    if (i > 0 && i % 2 == 0) result += ':';
    result += kUpper[d];
  }
  out = std::move(result);
  return true;
}

bool hidLink(const hid::CollectionInfo& info, HidLink& out) {
  if (info.bus != hid::kBusBluetooth) return false;
  HidLink link;
  // Without a device address in the serial, the collection is not taken as a Bluetooth link at
  // all.
  if (!normaliseAddress(info.serial, link.address)) return false;
  // The radio side is only a hint: a link without it still names its device.
  if (!normaliseAddress(info.phys, link.radioAddress)) link.radioAddress.clear();
  out = std::move(link);
  return true;
}

std::string hidPhysicalId(const std::string& radioAddress, const std::string& deviceAddress) {
  // The whole id, addresses included, is lower-cased, so the same link gives the same id whatever
  // case its addresses came in.
  return lower(kHidPhysicalPrefix + radioAddress + "#" + deviceAddress);
}

bool parseHidPhysicalId(const std::string& id, HidLink& out) {
  const size_t prefix = std::strlen(kHidPhysicalPrefix);
  if (id.compare(0, prefix, kHidPhysicalPrefix) != 0) return false;
  // The radio part ends at the first '#' after the prefix; normaliseAddress rejects any part that
  // is not exactly one address.
  const size_t hash = id.find('#', prefix);
  if (hash == std::string::npos) return false;
  HidLink link;
  if (!normaliseAddress(id.substr(prefix, hash - prefix), link.radioAddress) ||
      !normaliseAddress(id.substr(hash + 1), link.address)) {
    return false;
  }
  out = std::move(link);
  return true;
}

bool gattPathAddress(const std::string& path, std::string& address) {
  if (lower(path).find(std::string("#{") + kQrpGattUuid + "}") == std::string::npos) return false;
  // Each "/dev_" segment is tried in turn with the 17 characters after it, so
  // ".../dev_AA_BB_CC_DD_EE_FF/..." gives "AA:BB:CC:DD:EE:FF"; substr stops at the end of a short
  // path.
  for (size_t at = path.find("/dev_"); at != std::string::npos; at = path.find("/dev_", at + 1)) {
    if (normaliseAddress(path.substr(at + 5, 17), address)) return true;
  }
  return false;
}

}  // namespace platform::bluetooth
