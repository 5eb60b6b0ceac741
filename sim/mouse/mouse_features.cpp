// What the mouse answers to the feature protocol: framing, errors and the features of
// normal mode (the bootloader's DFU feature is in mouse_dfu.cpp).
#include <algorithm>

#include "platform/usb_ids.h"
#include "sim/mouse/mouse_transfer.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {
namespace {

constexpr uint8_t kProtocolNumber = 4;
constexpr uint8_t kProfileCount = 5;
constexpr uint8_t kResolutionSteps = 5;
constexpr uint8_t kDeviceTypeMouse = 3;

uint8_t featureVersion(uint16_t feature) {
  switch (feature) {
    case 0x0000:
      return 2;
    case 0x0001:
      return 1;
    case 0x0003:
      return 2;
    case 0x0005:
      return 1;
    default:
      return 0;
  }
}

uint16_t be16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

const std::vector<uint16_t>& SimulatedMouse::features() const {
  static const std::vector<uint16_t> normal = {0x0000, 0x0001, 0x0003, 0x0005,
                                               0x0020, 0x00C2, 0x1300, 0x8100};
  static const std::vector<uint16_t> boot = {0x0000, 0x0001, 0x0003, 0x00D0};
  return bootloader_ ? boot : normal;
}

SimulatedMouse::Report SimulatedMouse::reply(const Report& cmd,
                                             const std::vector<uint8_t>& result) const {
  bool isLong = result.size() > 3;
  Report r(isLong ? kLongLength : kShortLength, 0);
  r[0] = isLong ? kLongId : kShortId;
  std::copy(cmd.begin() + 1, cmd.begin() + 4, r.begin() + 1);
  std::copy_n(result.begin(), std::min<size_t>(result.size(), r.size() - 4), r.begin() + 4);
  return r;
}

SimulatedMouse::Report SimulatedMouse::error(const Report& cmd, uint8_t code) const {
  return {kShortId, cmd[1], 0xFF, cmd[2], cmd[3], code, 0};
}

SimulatedMouse::Report SimulatedMouse::notification(uint8_t featureIndex, uint8_t fn,
                                                    const std::vector<uint8_t>& p) const {
  Report r(kLongLength, 0);
  r[0] = kLongId;
  r[1] = 0xFF;
  r[2] = featureIndex;
  r[3] = static_cast<uint8_t>(fn << 4);  // software id 0: the device speaks on its own
  std::copy_n(p.begin(), std::min<size_t>(p.size(), 16), r.begin() + 4);
  return r;
}

std::vector<SimulatedMouse::Report> SimulatedMouse::answer(const Report& cmd) {
  if (cmd.size() < kShortLength || (cmd[0] != kShortId && cmd[0] != kLongId)) return {};
  if (faults_.legacy) {
    // A device without the feature protocol refuses it as an unknown register request.
    return {{kShortId, cmd[1], 0x8F, cmd[2], cmd[3], 0x01, 0}};
  }
  if (faults_.busyCommands > 0) {
    --faults_.busyCommands;
    return {error(cmd, kErrBusy)};
  }
  std::vector<uint8_t> p(cmd.begin() + 4, cmd.end());
  p.resize(16, 0);
  uint8_t index = cmd[2];
  uint8_t fn = cmd[3] >> 4;
  if (index >= features().size()) return {error(cmd, kErrInvalidFeature)};
  uint16_t feature = features()[index];
  if (feature == 0x00D0) return answerDfu(cmd, fn, p);
  return answerNormal(cmd, feature, fn, p);
}

std::vector<SimulatedMouse::Report> SimulatedMouse::answerNormal(const Report& cmd,
                                                                 uint16_t feature, uint8_t fn,
                                                                 const std::vector<uint8_t>& p) {
  auto ok = [&](const std::vector<uint8_t>& result) {
    return std::vector<Report>{reply(cmd, result)};
  };
  auto fail = [&](uint8_t code) { return std::vector<Report>{error(cmd, code)}; };
  const auto& table = features();

  switch (feature) {
    case 0x0000:
      if (fn == 0) {
        uint16_t id = be16(p, 0);
        auto it = std::find(table.begin(), table.end(), id);
        if (it == table.end()) return ok({0, 0, 0});
        return ok({static_cast<uint8_t>(it - table.begin()), 0, featureVersion(id)});
      }
      if (fn == 1) return ok({kProtocolNumber, 0, p[2]});
      break;

    case 0x0001:
      if (fn == 0) return ok({static_cast<uint8_t>(table.size() - 1)});
      if (fn == 1) {
        if (p[0] >= table.size()) return fail(kErrInvalidArgument);
        uint16_t id = table[p[0]];
        return ok({static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, featureVersion(id)});
      }
      break;

    case 0x0003:
      if (fn == 0) {
        uint16_t pid = platform::usb_ids::kMousePid;
        uint32_t u = config_.unitId;
        return ok({3, static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                   static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u), 0, 0,
                   static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0, 0, 0, 0, 0});
      }
      if (fn == 1) {
        struct Entity {
          uint8_t type;
          const char* prefix;
          BcdVersion v;
          bool running;
        };
        const Entity entities[] = {{0, "MPM", main_, !bootloader_},
                                   {1, "BOT", config_.bootloader, bootloader_},
                                   {6, "RQI", second_, false}};
        if (p[0] >= 3) return fail(kErrInvalidArgument);
        const Entity& e = entities[p[0]];
        std::vector<uint8_t> r = {e.type,
                                  static_cast<uint8_t>(e.prefix[0]),
                                  static_cast<uint8_t>(e.prefix[1]),
                                  static_cast<uint8_t>(e.prefix[2]),
                                  static_cast<uint8_t>(e.v.version >> 8),
                                  static_cast<uint8_t>(e.v.version),
                                  static_cast<uint8_t>(e.v.build >> 8),
                                  static_cast<uint8_t>(e.v.build),
                                  static_cast<uint8_t>(e.running ? 1 : 0)};
        r.resize(16, 0);
        return ok(r);
      }
      break;

    case 0x0005: {
      const std::string& name = config_.name;
      if (fn == 0) return ok({static_cast<uint8_t>(name.size())});
      if (fn == 1) {
        if (p[0] >= name.size()) return fail(kErrInvalidArgument);
        std::vector<uint8_t> chunk(name.begin() + p[0],
                                   name.begin() + std::min<size_t>(name.size(), p[0] + 16u));
        if (chunk.size() <= 3) chunk.resize(4, 0);  // a long answer keeps the chunk whole
        return ok(chunk);
      }
      if (fn == 2) return ok({kDeviceTypeMouse});
      break;
    }

    case 0x0020:
      if (fn == 0) return ok({static_cast<uint8_t>(cookie_ >> 8), static_cast<uint8_t>(cookie_)});
      if (fn == 1) {
        cookie_ = be16(p, 0);
        return ok({});
      }
      break;

    case 0x00C2:
      if (fn == 0) return ok({0, 0, 0});
      if (fn == 1) {
        if (p[0] != 1) return ok({});
        if (!std::equal(config_.enterDfuTag.begin(), config_.enterDfuTag.end(), p.begin() + 4)) {
          return fail(kErrInvalidArgument);
        }
        enterDfuRequested_ = true;
        leaveAndReturn(true);
        return ok({});
      }
      break;

    case 0x1300: {
      auto byIndex = [&](uint8_t index) -> int {
        for (size_t i = 0; i < leds_.size(); ++i) {
          if (leds_[i].index == index) return static_cast<int>(i);
        }
        return -1;
      };
      switch (fn) {
        case 0:
          return ok({static_cast<uint8_t>(leds_.size())});
        case 1: {
          if (p[0] >= leds_.size()) return fail(kErrInvalidArgument);
          const MouseLed& l = leds_[p[0]];
          return ok({l.index, l.type, l.physicalCount, static_cast<uint8_t>(l.capabilities >> 8),
                     static_cast<uint8_t>(l.capabilities), l.nvCapabilities});
        }
        case 2:
          return ok({swControl_});
        case 3:
          swControl_ = p[0];
          return ok({});
        case 4: {
          int i = byIndex(p[0]);
          if (i < 0) return fail(kErrInvalidArgument);
          std::vector<uint8_t> r = {p[0]};
          r.insert(r.end(), ledStates_[i].begin(), ledStates_[i].end());
          return ok(r);
        }
        case 5: {
          int i = byIndex(p[0]);
          if (i < 0) return fail(kErrInvalidArgument);
          std::copy_n(p.begin() + 1, 8, ledStates_[i].begin());
          return ok({});
        }
        case 6: {
          int i = byIndex(p[0]);
          if (i < 0) return fail(kErrInvalidArgument);
          return ok({p[0], leds_[i].nvConfig});
        }
        case 7: {
          int i = byIndex(p[0]);
          if (i < 0) return fail(kErrInvalidArgument);
          leds_[i].nvConfig = p[1];
          return ok({});
        }
        default:
          break;
      }
      break;
    }

    case 0x8100:
      switch (fn) {
        case 0:  // memory model, formats, profile counts, buttons, sectors, sector size
          return ok(
              {1, 1, 1, kProfileCount, 0, 8, kProfileSectors, 0x01, 0x00, 0x0A, 0, 0, 0, 0, 0, 0});
        case 1:
          if (p[0] != 1 && p[0] != 2) return fail(kErrInvalidArgument);
          onboardMode_ = p[0];
          return ok({});
        case 2:
          return ok({onboardMode_});
        case 3: {
          uint16_t profile = be16(p, 0);
          if (profile == 0 || profile > kProfileCount) return fail(kErrInvalidArgument);
          activeProfile_ = profile;
          return ok({});
        }
        case 4:
          return ok(
              {static_cast<uint8_t>(activeProfile_ >> 8), static_cast<uint8_t>(activeProfile_)});
        case 5: {
          uint16_t sector = be16(p, 0), address = be16(p, 2);
          if (sector >= kProfileSectors || address + 16u > kProfileSectorSize) {
            return fail(kErrInvalidArgument);
          }
          auto from = profiles_.begin() + sector * kProfileSectorSize + address;
          return ok(std::vector<uint8_t>(from, from + 16));
        }
        case 6: {
          uint16_t sector = be16(p, 0), address = be16(p, 2), length = be16(p, 4);
          if (sector >= kProfileSectors || length == 0 || address + length > kProfileSectorSize) {
            return fail(kErrInvalidArgument);
          }
          write_ = {true, sector, address, length, {}};
          return ok({});
        }
        case 7: {
          if (!write_.active) return fail(kErrInvalidArgument);
          size_t room = write_.length - std::min<size_t>(write_.length, write_.data.size());
          write_.data.insert(write_.data.end(), p.begin(), p.begin() + std::min<size_t>(16, room));
          uint16_t n = static_cast<uint16_t>(write_.data.size());
          return ok({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        }
        case 8: {
          bool complete = write_.active && write_.data.size() == write_.length;
          if (complete) {
            std::copy(write_.data.begin(), write_.data.end(),
                      profiles_.begin() + write_.sector * kProfileSectorSize + write_.address);
          }
          write_ = {};
          return complete ? ok({}) : fail(kErrInvalidArgument);
        }
        case 9:
          return ok({});
        case 10:
          return ok({p[0], p[1]});
        case 11:
          return ok({resolutionIndex_});
        case 12:
          if (p[0] >= kResolutionSteps) return fail(kErrInvalidArgument);
          resolutionIndex_ = p[0];
          return ok({});
        default:
          break;
      }
      break;

    default:
      break;
  }
  return fail(kErrInvalidFunction);
}

}  // namespace sim
