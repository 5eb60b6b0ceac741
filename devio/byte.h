// The unit of every report: one unsigned 8-bit value.
#pragma once

#include <cstdint>

namespace devio {

// A plain alias, so report vectors hand over to the HID transports without conversion.
using Byte = std::uint8_t;

}  // namespace devio
