// The mouse's firmware version as the update judges it: minor and build of the formatted
// "major.minor.build" text, compared as (minor << 16) + build.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

struct MouseVersion {
  uint16_t minor = 0;
  uint16_t build = 0;
  uint32_t value() const { return static_cast<uint32_t>(minor) << 16 | build; }
};

// Empty when the text lacks two full stops. A build of four characters starting with
// "99" is read without them ("3.3.9921" has build 21).
std::optional<MouseVersion> ParseMouseVersion(std::string_view text);

// The lowest BCD build of the firmware entity of type 6 that counts as current.
inline constexpr uint16_t kMouseSecondFirmwareCurrentFrom = 0x0010;

// Whether the mouse needs no update: version and the type-6 entity's BCD build.
bool MouseFirmwareCurrent(uint32_t version, uint16_t secondBcdBuild);

}  // namespace app
