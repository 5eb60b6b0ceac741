#include "app/receiver_driver.h"

namespace app {
namespace {

// A field of the name: one or more decimal digits whose value fits 16 bits.
std::optional<uint32_t> DecimalField(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<ReceiverFirmware> ParseReceiverFirmwareName(std::string_view name) {
  const size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = name.find('_', first + 1);
  const size_t last = name.rfind('_');
  if (second == std::string_view::npos || last == second) return std::nullopt;
  const auto number = DecimalField(name.substr(first + 1, second - first - 1));
  const auto release = DecimalField(name.substr(second + 1, last - second - 1));
  const auto build = DecimalField(name.substr(last + 1));
  // Firmware number 0 is the engine's "not read yet" (its name then reads UNK_000_000_00000).
  if (!number || *number == 0 || !release || !build) return std::nullopt;
  ReceiverFirmware firmware;
  firmware.release = *release;
  firmware.build = *build;
  return firmware;
}

}  // namespace app
