#include "app/drivers/mouse_version.h"

#include "app/arvex_dfu_dlg.h"

namespace app {
namespace {

// Leading decimal digits, 0 when there are none, kept to 16 bits as an unsigned parse
// stored in a 16-bit field would.
uint16_t LeadingNumber(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<MouseVersion> ParseMouseVersion(std::string_view text) {
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view buildText = text.substr(second + 1);
  if (buildText.size() == 4 && buildText.starts_with("99")) buildText.remove_prefix(2);
  return MouseVersion{LeadingNumber(text.substr(first + 1)), LeadingNumber(buildText)};
}

bool MouseFirmwareCurrent(uint32_t version, uint16_t secondBcdBuild) {
  return version >= kMouseCurrentFrom && secondBcdBuild >= kMouseSecondFirmwareCurrentFrom;
}

}  // namespace app
