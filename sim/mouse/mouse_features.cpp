// What the mouse answers to the feature protocol: framing, errors, the feature tables of
// both modes and the core features. LED control and on-board profiles are in
// mouse_profiles.cpp, DFU control and the bootloader's DFU feature in mouse_dfu.cpp.
#include <algorithm>

#include "platform/usb_ids.h"
#include "sim/mouse/mouse_transfer.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {
namespace {

// Sent as the first byte of the root feature's function 1 answer.
constexpr uint8_t kProtocolNumber = 4;
// Sent by function 2 of 0x0005.
constexpr uint8_t kDeviceTypeMouse = 3;

}  // namespace

// A feature's position in these tables is the index hosts use. The fixed features take indexes 0
// to 7, and the DFU control entry takes its id from config_.dfuControl. Catalogue features follow
// in the configured order. The bootloader table puts 0x00D0 at index 3, which is where kDfuIndex
// in mouse_dfu.cpp expects it.
void SimulatedMouse::buildFeatureTables() {
  normalFeatures_ = {
      {0x0000, 2, &SimulatedMouse::answerRoot},
      {0x0001, 1, &SimulatedMouse::answerFeatureSet},
      {0x0003, 2, &SimulatedMouse::answerFirmwareInfo},
      {0x0005, 1, &SimulatedMouse::answerDeviceName},
      {0x0020, 0, &SimulatedMouse::answerConfigChange},
      {config_.dfuControl, 0, &SimulatedMouse::answerDfuControl},
      {0x1300, 0, &SimulatedMouse::answerLedControl},
      {0x8100, 0, &SimulatedMouse::answerOnboardProfiles},
  };
  // Ids the model does not know are skipped instead of being listed, so each known id moves up and
  // leaves no gap.
  for (uint16_t id : config_.catalogue.features) {
    if (!catalogue_.knows(id)) continue;
    normalFeatures_.push_back(
        {id, catalogue_.version(id), &SimulatedMouse::answerCatalogue, catalogue_.flags(id)});
  }
  bootFeatures_ = {
      {0x0000, 2, &SimulatedMouse::answerRoot},
      {0x0001, 1, &SimulatedMouse::answerFeatureSet},
      {0x0003, 2, &SimulatedMouse::answerFirmwareInfo},
      {0x00D0, 0, &SimulatedMouse::answerDfu},
  };
}

// powerCycle sets bootloader_, and every index lookup (answer, root, feature set, notify) goes
// through here, so all indexes follow the mode.
const std::vector<SimulatedMouse::FeatureEntry>& SimulatedMouse::features() const {
  return bootloader_ ? bootFeatures_ : normalFeatures_;
}

// Reads two bytes big-endian. Callers pass the 16-byte zero-filled parameters, so at + 1 stays in
// range for at up to 14.
uint16_t SimulatedMouse::be16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

SimulatedMouse::Report SimulatedMouse::reply(const Report& cmd,
                                             const std::vector<uint8_t>& result) const {
  // A result of up to 3 bytes fits a short report, and a longer one takes a long report. Bytes
  // beyond the report's room after its 4-byte header are cut off.
  bool isLong = result.size() > 3;
  Report r(isLong ? kLongLength : kShortLength, 0);
  r[0] = isLong ? kLongId : kShortId;
  // Copies the device index, the feature index and the function/software-id byte, so the host can
  // match the answer to its request.
  std::copy(cmd.begin() + 1, cmd.begin() + 4, r.begin() + 1);
  std::copy_n(result.begin(), std::min<size_t>(result.size(), r.size() - 4), r.begin() + 4);
  return r;
}

SimulatedMouse::Report SimulatedMouse::error(const Report& cmd, uint8_t code) const {
  // An error frame puts 0xFF where the feature index goes, followed by the original feature index,
  // the function byte and the error code.
  return {kShortId, cmd[1], 0xFF, cmd[2], cmd[3], code, 0};
}

SimulatedMouse::Answers SimulatedMouse::ok(const Report& cmd,
                                           const std::vector<uint8_t>& result) const {
  return {reply(cmd, result)};
}

SimulatedMouse::Answers SimulatedMouse::fail(const Report& cmd, uint8_t code) const {
  return {error(cmd, code)};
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

SimulatedMouse::Answers SimulatedMouse::answer(const Report& cmd) {
  // Reports that are too short or carry another report id get an empty list. handleCommand then
  // sends nothing and does not count an answer.
  if (cmd.size() < kShortLength || (cmd[0] != kShortId && cmd[0] != kLongId)) return {};
  if (faults_.legacy) {
    // A device without the feature protocol refuses it as an unknown register request.
    return {{kShortId, cmd[1], 0x8F, cmd[2], cmd[3], 0x01, 0}};
  }
  // Each busy fault refuses one command before any dispatch. With busyCommands at 2, the first two
  // commands get kErrBusy and the third is answered normally.
  if (faults_.busyCommands > 0) {
    --faults_.busyCommands;
    return fail(cmd, kErrBusy);
  }
  // The bytes after the 4-byte header are zero-filled or cut to exactly 16, so handlers can read
  // p[0..15] whatever the report length.
  std::vector<uint8_t> p(cmd.begin() + 4, cmd.end());
  p.resize(16, 0);
  const uint8_t index = cmd[2];
  // The function is the high nibble. The low nibble is the software id, which reply copies back
  // unchanged.
  const uint8_t fn = cmd[3] >> 4;
  const auto& table = features();
  // Indexes past the current table are refused. Otherwise the member-function pointer stored for
  // that index handles the command.
  if (index >= table.size()) return fail(cmd, kErrInvalidFeature);
  return (this->*table[index].answer)(cmd, fn, p);
}

// ---- 0x0000 root ----

SimulatedMouse::Answers SimulatedMouse::answerRoot(const Report& cmd, uint8_t fn,
                                                   const std::vector<uint8_t>& p) {
  if (fn == 0) {
    // Looks up the id in the current mode's table and answers with its index, flags and version.
    const uint16_t id = be16(p, 0);
    const auto& table = features();
    auto it =
        std::find_if(table.begin(), table.end(), [&](const FeatureEntry& f) { return f.id == id; });
    if (it == table.end()) return ok(cmd, {0, 0, 0});  // absent: index 0, not an error
    return ok(cmd, {static_cast<uint8_t>(it - table.begin()), it->flags, it->version});
  }
  // The ping echoes p[2], so the host can tell which ping this answer belongs to.
  if (fn == 1) return ok(cmd, {kProtocolNumber, 0, p[2]});
  return fail(cmd, kErrInvalidFunction);
}

// ---- 0x0001 feature set ----

SimulatedMouse::Answers SimulatedMouse::answerFeatureSet(const Report& cmd, uint8_t fn,
                                                         const std::vector<uint8_t>& p) {
  const auto& table = features();
  // The count leaves out the root at index 0, so a table of 8 entries answers 7.
  if (fn == 0) return ok(cmd, {static_cast<uint8_t>(table.size() - 1)});
  if (fn == 1) {
    // p[0] is a table index, and 0 names the root feature 0x0000 itself.
    if (p[0] >= table.size()) return fail(cmd, kErrInvalidArgument);
    const FeatureEntry& f = table[p[0]];
    return ok(cmd,
              {static_cast<uint8_t>(f.id >> 8), static_cast<uint8_t>(f.id), f.flags, f.version});
  }
  return fail(cmd, kErrInvalidFunction);
}

// ---- 0x0003 firmware information ----

SimulatedMouse::Answers SimulatedMouse::answerFirmwareInfo(const Report& cmd, uint8_t fn,
                                                           const std::vector<uint8_t>& p) {
  if (fn == 0) {
    // Layout: entity count 3, then the unit id big-endian in bytes 1–4, two zero bytes, the
    // product id in bytes 7–8, and zeros after that.
    const uint16_t pid = platform::usb_ids::kMousePid;
    const uint32_t u = config_.unitId;
    return ok(cmd, {3, static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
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
    // The main firmware reports running in normal mode and the bootloader reports running in
    // bootloader mode. Entity 2 never reports running. main_ and second_ take new versions only in
    // powerCycle.
    const Entity entities[] = {{0, "MPM", main_, !bootloader_},
                               {1, "BOT", config_.bootloader, bootloader_},
                               {6, "RQI", second_, false}};
    if (p[0] >= 3) return fail(cmd, kErrInvalidArgument);
    const Entity& e = entities[p[0]];
    // Layout: type, three-letter prefix, version and build each big-endian, then the running flag,
    // padded to 16 bytes.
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
    return ok(cmd, r);
  }
  return fail(cmd, kErrInvalidFunction);
}

// ---- 0x0005 device name and type ----

SimulatedMouse::Answers SimulatedMouse::answerDeviceName(const Report& cmd, uint8_t fn,
                                                         const std::vector<uint8_t>& p) {
  const std::string& name = config_.name;
  if (fn == 0) return ok(cmd, {static_cast<uint8_t>(name.size())});
  if (fn == 1) {
    // p[0] is a start offset into the name, and each piece is at most 16 bytes. For a 20-character
    // name, offset 16 gives 4 bytes, offset 18 gives 2 bytes padded to 4, and offset 20 is
    // refused.
    if (p[0] >= name.size()) return fail(cmd, kErrInvalidArgument);
    std::vector<uint8_t> chunk(name.begin() + p[0],
                               name.begin() + std::min<size_t>(name.size(), p[0] + 16u));
    if (chunk.size() <= 3) chunk.resize(4, 0);  // a long answer keeps the chunk whole
    return ok(cmd, chunk);
  }
  if (fn == 2) return ok(cmd, {kDeviceTypeMouse});
  return fail(cmd, kErrInvalidFunction);
}

// ---- 0x0020 configuration cookie ----

SimulatedMouse::Answers SimulatedMouse::answerConfigChange(const Report& cmd, uint8_t fn,
                                                           const std::vector<uint8_t>& p) {
  // The cookie is sent big-endian. It reads 0 again after every power cycle, because powerCycle
  // clears it.
  if (fn == 0) return ok(cmd, {static_cast<uint8_t>(cookie_ >> 8), static_cast<uint8_t>(cookie_)});
  if (fn == 1) {
    // Any value is stored, zero included, and kept until the next power cycle.
    cookie_ = be16(p, 0);
    return ok(cmd, {});
  }
  return fail(cmd, kErrInvalidFunction);
}

}  // namespace sim
