// What the mouse keeps for its user and answers in normal mode: LED control (0x1300) and
// the on-board profile memory (0x8100).
#include <algorithm>

#include "sim/mouse/mouse_transfer.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {
namespace {

// Functions 3 and 4 number profiles from 1 to this count, and function 0 reports the count in byte
// 3.
constexpr uint8_t kProfileCount = 5;
// Function 12 accepts resolution indexes 0 to 4 only.
constexpr uint8_t kResolutionSteps = 5;

}  // namespace

// ---- 0x1300 LED control ----

SimulatedMouse::Answers SimulatedMouse::answerLedControl(const Report& cmd, uint8_t fn,
                                                         const std::vector<uint8_t>& p) {
  // LEDs are addressed by the index they report, which need not be their position.
  auto byIndex = [&](uint8_t index) -> int {
    // The first LED with a matching reported index wins. If none matches, the -1 that results is
    // turned into kErrInvalidArgument by each caller.
    for (size_t i = 0; i < leds_.size(); ++i) {
      if (leds_[i].index == index) return static_cast<int>(i);
    }
    return -1;
  };
  switch (fn) {
    case 0:
      return ok(cmd, {static_cast<uint8_t>(leds_.size())});
    case 1: {
      // Unlike functions 4 to 7, function 1 takes a position in leds_, not a reported index.
      if (p[0] >= leds_.size()) return fail(cmd, kErrInvalidArgument);
      const MouseLed& l = leds_[p[0]];
      // An LED configured with infoFails is refused here even though it exists and answers
      // functions 4 to 7.
      if (l.infoFails) return fail(cmd, kErrInvalidArgument);
      return ok(cmd, {l.index, l.type, l.physicalCount, static_cast<uint8_t>(l.capabilities >> 8),
                      static_cast<uint8_t>(l.capabilities), l.nvCapabilities});
    }
    case 2:
      return ok(cmd, {swControl_});
    case 3:
      swControl_ = p[0];
      return ok(cmd, {});
    case 4: {
      int i = byIndex(p[0]);
      if (i < 0) return fail(cmd, kErrInvalidArgument);
      // Built by appending: GCC 12 at -O3 takes an insert after a one-byte initialiser for
      // a write past it (-Warray-bounds), which breaks the release build.
      std::vector<uint8_t> r;
      // The answer is the requested index followed by that LED's stored state bytes.
      r.reserve(1 + ledStates_[i].size());
      r.push_back(p[0]);
      for (uint8_t b : ledStates_[i]) r.push_back(b);
      return ok(cmd, r);
    }
    case 5: {
      int i = byIndex(p[0]);
      if (i < 0) return fail(cmd, kErrInvalidArgument);
      // Parameter bytes 1 to 8 become the LED's state, and the index in p[0] is not stored.
      std::copy_n(p.begin() + 1, 8, ledStates_[i].begin());
      return ok(cmd, {});
    }
    case 6: {
      int i = byIndex(p[0]);
      if (i < 0) return fail(cmd, kErrInvalidArgument);
      return ok(cmd, {p[0], leds_[i].nvConfig});
    }
    case 7: {
      int i = byIndex(p[0]);
      // Under refuseSettingChanges the write is refused and nvConfig stays as it was.
      if (i < 0 || faults_.refuseSettingChanges) return fail(cmd, kErrInvalidArgument);
      leds_[i].nvConfig = p[1];
      return ok(cmd, {});
    }
    default:
      return fail(cmd, kErrInvalidFunction);
  }
}

// ---- 0x8100 on-board profiles ----

SimulatedMouse::Answers SimulatedMouse::answerOnboardProfiles(const Report& cmd, uint8_t fn,
                                                              const std::vector<uint8_t>& p) {
  switch (fn) {
    case 0:  // memory model, formats, profile counts, buttons, sectors, sector size
      return ok(
          cmd, {1, 1, 1, kProfileCount, 0, 8, kProfileSectors, 0x01, 0x00, 0x0A, 0, 0, 0, 0, 0, 0});
    case 1:
      // Only modes 1 and 2 are accepted. powerCycle sets 1 after a firmware update.
      if (p[0] != 1 && p[0] != 2) return fail(cmd, kErrInvalidArgument);
      onboardMode_ = p[0];
      return ok(cmd, {});
    case 2:
      return ok(cmd, {onboardMode_});
    case 3: {
      uint16_t profile = be16(p, 0);
      // Profile 0 and numbers above kProfileCount are refused, and activeProfile_ keeps its value.
      if (profile == 0 || profile > kProfileCount) return fail(cmd, kErrInvalidArgument);
      activeProfile_ = profile;
      return ok(cmd, {});
    }
    case 4:
      return ok(cmd,
                {static_cast<uint8_t>(activeProfile_ >> 8), static_cast<uint8_t>(activeProfile_)});
    case 5: {
      uint16_t sector = be16(p, 0), address = be16(p, 2);
      // A read always returns 16 bytes and must stay inside its sector: with 256-byte sectors the
      // last accepted address is 240.
      if (sector >= kProfileSectors || address + 16u > kProfileSectorSize) {
        return fail(cmd, kErrInvalidArgument);
      }
      // Profile memory is one flat buffer in which sector n starts at n × 256. For example, sector
      // 2, address 16 is offset 528.
      auto from = profiles_.begin() + sector * kProfileSectorSize + address;
      return ok(cmd, std::vector<uint8_t>(from, from + 16));
    }
    case 6: {
      uint16_t sector = be16(p, 0), address = be16(p, 2), length = be16(p, 4);
      if (sector >= kProfileSectors || length == 0 || address + length > kProfileSectorSize ||
          faults_.refuseSettingChanges) {
        return fail(cmd, kErrInvalidArgument);
      }
      // Starting a write throws away any unfinished one, and profiles_ is not touched until
      // function 8.
      write_ = {true, sector, address, length, {}};
      return ok(cmd, {});
    }
    case 7: {
      if (!write_.active) return fail(cmd, kErrInvalidArgument);
      // Bytes past the announced length are dropped. With length 20, the first chunk stores 16
      // bytes and the second only 4 of its 16. The answer is the running total, big-endian.
      size_t room = write_.length - std::min<size_t>(write_.length, write_.data.size());
      write_.data.insert(write_.data.end(), p.begin(), p.begin() + std::min<size_t>(16, room));
      uint16_t n = static_cast<uint16_t>(write_.data.size());
      return ok(cmd, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    case 8: {
      // The write is committed only when exactly the announced length arrived.
      bool complete = write_.active && write_.data.size() == write_.length;
      if (complete) {
        std::copy(write_.data.begin(), write_.data.end(),
                  profiles_.begin() + write_.sector * kProfileSectorSize + write_.address);
      }
      // Function 8 always ends the write, whether it was committed or not. After a failure, the
      // host must start again with function 6.
      write_ = {};
      return complete ? ok(cmd, {}) : fail(cmd, kErrInvalidArgument);
    }
    // Function 9 is accepted and changes nothing, and function 10 echoes its first two parameters.
    case 9:
      return ok(cmd, {});
    case 10:
      return ok(cmd, {p[0], p[1]});
    case 11:
      // setActiveProfile also sets this index, and a firmware update resets it to 0.
      return ok(cmd, {resolutionIndex_});
    case 12:
      if (p[0] >= kResolutionSteps) return fail(cmd, kErrInvalidArgument);
      resolutionIndex_ = p[0];
      return ok(cmd, {});
    default:
      return fail(cmd, kErrInvalidFunction);
  }
}

}  // namespace sim
