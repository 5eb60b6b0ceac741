// The user's settings as the simulated mouse holds them: what the profile backup must
// carry across a firmware update.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/mouse/simulated_mouse.h"

namespace backuptest {

struct MouseSettings {
  std::vector<uint8_t> memory;
  uint16_t profile = 0;
  uint8_t resolution = 0;
  std::vector<uint8_t> nv;  // battery, DPI and profile LEDs, by position
  bool operator==(const MouseSettings&) const = default;
};

inline void PrintTo(const MouseSettings& s, std::ostream* os) {
  *os << "profile " << s.profile << " resolution " << int(s.resolution) << " nv";
  for (uint8_t v : s.nv) *os << " " << int(v);
  *os << " memory[0..3]";
  for (size_t i = 0; i < 4 && i < s.memory.size(); ++i) *os << " " << int(s.memory[i]);
}

inline MouseSettings ReadSettings(const sim::SimulatedMouse& mouse) {
  MouseSettings s{mouse.profileMemory(), mouse.activeProfile(), mouse.resolutionIndex(), {}};
  for (const auto& led : mouse.leds()) {
    if (led.type <= 3) s.nv.push_back(led.nvConfig);
  }
  return s;
}

// Settings a user made, none of them the mouse's defaults: the lighting of the battery,
// DPI and profile LEDs from 0x51 on (the backup keeps no other LED's).
inline MouseSettings Personalise(sim::SimulatedMouse& mouse) {
  std::vector<uint8_t> memory(mouse.profileMemory().size());
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 13 + 5);
  mouse.setProfileMemory(memory);
  mouse.setActiveProfile(3, 2);
  uint8_t value = 0x51;
  for (const auto& led : mouse.leds()) {
    if (led.type <= 3) mouse.setLedNvConfig(led.index, value++);
  }
  return ReadSettings(mouse);
}

// What a firmware update leaves behind.
inline void FactoryReset(sim::SimulatedMouse& mouse) {
  mouse.setProfileMemory(std::vector<uint8_t>(mouse.profileMemory().size(), 0xFF));
  mouse.setActiveProfile(1, 0);
  for (const auto& led : mouse.leds()) mouse.setLedNvConfig(led.index, 0x01);
}

}  // namespace backuptest
