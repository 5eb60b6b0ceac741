// The tag every enter-bootloader command carries; the mouse's firmware checks it before it
// obeys, so it must stay exactly these bytes.
#pragma once

#include <array>

#include "devio/byte.h"

namespace devio {

inline constexpr std::array<Byte, 3> kEnterDfuTag{0x44, 0x46, 0x55};  // "DFU"

}  // namespace devio
