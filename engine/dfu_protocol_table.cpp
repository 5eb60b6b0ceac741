/*
 * Chooses an update protocol from a device record and builds it. Bootloaders are chosen by product
 * id, receivers by the firmware number parsed from their version text, and every other device type
 * gets the wireless protocol. The version parser splits the FW and BL texts into hexadecimal
 * fields at their underscores.
 */
#include "engine/dfu_protocol_table.h"

#include <optional>
#include <string>
#include <vector>

#include "engine/dfu_lite1.h"
#include "engine/dfu_pure_hid.h"
#include "engine/text.h"
#include "platform/usb_ids.h"

namespace engine {

namespace ids = platform::usb_ids;

// Any other product id gives a default-constructed entry.
DfuProtocolEntry BootloaderProtocol(uint16_t productId) {
  switch (productId) {
    case ids::kReceiverBootloaderPid:
    case ids::kBootloaderGoldiePid:
      return {DfuProtocolKind::PicoGoldie, false};
    case ids::kBootloaderPureHidPid:
      return {DfuProtocolKind::PureHid, false};
    case ids::kBootloaderDuckyPid:
    case ids::kBootloaderDucky2Pid:
      return {DfuProtocolKind::DuckyHid, false};
    default:
      return {};
  }
}

DfuProtocolEntry ReceiverProtocol(uint32_t number) {
  switch (number) {
    case 0x12:
    case 0x21:
      return {DfuProtocolKind::PureHid, true};
    case 0x13:
    case 0x24:
      return {DfuProtocolKind::DuckyHid, true};
    case 0x39:
    case 0x40:
      return {DfuProtocolKind::PicoGoldie, true};
    case 0x15:
    case 0x16:
    case 0x99:
      return {DfuProtocolKind::Lite1, false};
    default:
      return {};
  }
}

namespace {

// The hexadecimal fields of a name split at its underscores; std::nullopt when a field is
// not hexadecimal.
std::optional<std::vector<uint32_t>> HexFields(const std::string& text, size_t from) {
  std::vector<uint32_t> fields;
  uint32_t value = 0;
  size_t digits = 0;
  // The loop runs one past the end and treats the end as an underscore, so the last field is
  // pushed. For example, "1A_02_3" gives {0x1A, 2, 3], and an empty field (a doubled or trailing
  // underscore) gives std::nullopt.
  for (size_t i = from; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '_';
    if (c == '_') {
      if (digits == 0) return std::nullopt;
      fields.push_back(value);
      value = 0;
      digits = 0;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // More than 8 digits would overflow 32 bits, so the text is rejected.
    if (++digits > 8) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return fields;
}

}  // namespace

// For example, FW "RX_15_1_2A" gives prefix "RX", number 0x15, release 1 and build 0x2A. Text
// without an underscore or without exactly three fields returns the default version.
FirmwareVersion FirmwareVersionOf(const ROVA_DEVICE_INFO& info) {
  FirmwareVersion v;
  const std::string fw = recordText(info.FW);
  const size_t underscore = fw.find('_');
  if (underscore == std::string::npos) return v;
  const auto fields = HexFields(fw, underscore + 1);
  if (!fields || fields->size() != 3) return v;
  v.prefix = fw.substr(0, underscore);
  v.number = (*fields)[0];
  v.release = (*fields)[1];
  v.build = (*fields)[2];
  const std::string bl = recordText(info.BL);
  // BL must begin with "BL_" and hold exactly two fields; "BL_1_3" gives major 1 and minor 3.
  // Otherwise the bootloader fields keep their defaults.
  if (bl.rfind("BL_", 0) == 0) {
    if (const auto b = HexFields(bl, 3); b && b->size() == 2) {
      v.bootloaderMajor = (*b)[0];
      v.bootloaderMinor = (*b)[1];
    }
  }
  return v;
}

uint32_t FirmwareNumberOf(const ROVA_DEVICE_INFO& info) {
  return FirmwareVersionOf(info).number;
}

DfuProtocolEntry SelectDfuProtocol(const ROVA_DEVICE_INFO& info) {
  switch (info.DevType) {
    case ROVA_DEVTYPE_BOOTLOADER:
      // The product id is the low 16 bits of ModelID.
      return BootloaderProtocol(static_cast<uint16_t>(info.ModelID & 0xFFFF));
    case ROVA_DEVTYPE_RECEIVER:
      return ReceiverProtocol(FirmwareNumberOf(info));
    default:
      // Every type other than bootloader and receiver is treated as a wireless device.
      return {DfuProtocolKind::Lite1, false};
  }
}

std::unique_ptr<DFUProtocol> MakeDfuProtocol(DfuProtocolKind kind, DFUController& controller,
                                             uint32_t flags) {
  switch (kind) {
    case DfuProtocolKind::PureHid:
      return std::make_unique<CDFUPureHid>(controller, flags);
    case DfuProtocolKind::DuckyHid:
      return std::make_unique<CDFUDuckyHid>(controller, flags);
    case DfuProtocolKind::PicoGoldie:
      return std::make_unique<CDFUPicoGoldie>(controller, flags);
    case DfuProtocolKind::Lite1:
      return std::make_unique<CDFULite1>(controller, flags);
    // Kind None gives nullptr.
    case DfuProtocolKind::None:
      break;
  }
  return nullptr;
}

}  // namespace engine
