// The container the mouse's bootloader is receiving, checked as sim/FIRMWARE-FORMAT.md says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/mouse/simulated_mouse.h"

namespace sim {

inline constexpr size_t kProfileSectors = 16;
inline constexpr size_t kProfileSectorSize = 256;
inline constexpr size_t kProfileMemorySize = kProfileSectors * kProfileSectorSize;

struct SimulatedMouse::Transfer {
  bool main = true;     // MPM01_D0 (type 0) or RQI01_D0 (type 6)
  uint16_t blocks = 0;  // D
  uint32_t expectedCrc = 0;
  unsigned long crc = 0;  // running CRC-32 of the data blocks stored so far
  uint16_t last = 0;      // number of the last block stored (0: only the start)
  std::array<uint8_t, 16> lastBlock{};
  uint8_t lastStatus = 0;
  bool done = false;  // block D was judged; only its repeat is answered
  BcdVersion version;
};

}  // namespace sim
