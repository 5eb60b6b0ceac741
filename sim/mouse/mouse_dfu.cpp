// DFU control in normal mode (0x00C2: enter the bootloader) and the bootloader's DFU feature
// (0x00D0): start, data blocks and restart, with the container checks of
// sim/FIRMWARE-FORMAT.md. Every block's status is reported exactly once, in its answer;
// only the start is followed by a notification (its answer raises no event in the host).
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "sim/mouse/mouse_transfer.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {
namespace {

constexpr uint8_t kStatusNext = 1, kStatusComplete = 2, kStatusWait = 3, kStatusStartRefused = 4;
constexpr char kMainTag[] = "MPM01_D0";
constexpr char kSecondTag[] = "RQI01_D0";
constexpr uint8_t kDfuIndex = 3;  // 0x00D0 in the bootloader's feature table

std::vector<uint8_t> status(uint16_t block, uint8_t s) {
  return {0, 0, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), s};
}

}  // namespace

// ---- DFU control: 0x00C2, or the older 0x00C0 and 0x00C1 ----

SimulatedMouse::Answers SimulatedMouse::answerDfuControl(const Report& cmd, uint8_t fn,
                                                         const std::vector<uint8_t>& p) {
  const auto& tag = config_.enterDfuTag;
  // Where the generation expects the tag, and which function enters the bootloader.
  const size_t tagAt = config_.dfuControl == 0x00C0 ? 0 : 4;
  const uint8_t enterFn = config_.dfuControl == 0x00C0 ? 0 : 1;
  if (fn == enterFn) {
    if (config_.dfuControl == 0x00C2 && p[0] != 1) return ok(cmd, {});  // not asked to enter
    if (!std::equal(tag.begin(), tag.end(), p.begin() + tagAt)) {
      return fail(cmd, kErrInvalidArgument);  // a wrong tag: stays in normal mode
    }
    enterDfuRequested_ = true;
    leaveAndReturn(true);
    return ok(cmd, {});
  }
  if (fn == 0 && config_.dfuControl != 0x00C0) return ok(cmd, {0, 0, 0});  // the DFU state
  return fail(cmd, kErrInvalidFunction);
}

// ---- 0x00D0 DFU (bootloader) ----

SimulatedMouse::Answers SimulatedMouse::answerDfu(const Report& cmd, uint8_t fn,
                                                  const std::vector<uint8_t>& p) {
  if (fn == 4) {  // start: block 0 of a container
    transfer_.reset();
    bool main = std::memcmp(p.data() + 2, kMainTag, 8) == 0;
    bool second = std::memcmp(p.data() + 2, kSecondTag, 8) == 0;
    uint16_t blocks = static_cast<uint16_t>(p[10] << 8 | p[11]);
    if ((!main && !second) || blocks == 0) return ok(cmd, status(0, kStatusStartRefused));
    auto t = std::make_unique<Transfer>();
    t->main = main;
    t->blocks = blocks;
    t->expectedCrc = static_cast<uint32_t>(p[12]) << 24 | p[13] << 16 | p[14] << 8 | p[15];
    t->crc = crc32(0L, Z_NULL, 0);
    transfer_ = std::move(t);
    (main ? pendingMain_ : pendingSecond_) = true;
    uint64_t plug = plugId_;
    Report ready = notification(kDfuIndex, 0, status(0, kStatusNext));
    scheduleAfterLatency([this, plug, ready] { emit(plug, ready, false); });
    return ok(cmd, status(0, kStatusWait));
  }

  if (fn <= 3) {  // data block
    Transfer* t = transfer_.get();
    if (!t) return ok(cmd, status(0, kDfuErrorStatus));
    uint16_t n = static_cast<uint16_t>(t->last + 1);
    if (t->last > 0 && fn == t->last % 4 &&
        std::equal(t->lastBlock.begin(), t->lastBlock.end(), p.begin())) {
      return ok(cmd, status(t->last, t->lastStatus));  // a repeat: answered again, not stored
    }
    if (t->done || fn != n % 4) {
      transfer_.reset();
      return ok(cmd, status(n, kDfuErrorStatus));
    }
    if (faults_.refuseBlock == n) {
      faults_.refuseBlock = 0;
      transfer_.reset();
      return ok(cmd, status(n, kDfuRefusedStatus));
    }
    t->crc = crc32(t->crc, p.data(), 16);
    if (n == 1) {
      t->version = {static_cast<uint16_t>(p[0] << 8 | p[1]),
                    static_cast<uint16_t>(p[2] << 8 | p[3])};
    }
    t->last = n;
    std::copy_n(p.begin(), 16, t->lastBlock.begin());
    t->lastStatus = kStatusNext;
    if (n == t->blocks) {
      t->done = true;
      if (static_cast<uint32_t>(t->crc) == t->expectedCrc) {
        t->lastStatus = kStatusComplete;
        (t->main ? stagedMain_ : stagedSecond_) = t->version;
        (t->main ? pendingMain_ : pendingSecond_) = false;
      } else {
        t->lastStatus = kDfuErrorStatus;
      }
    }
    return ok(cmd, status(n, t->lastStatus));
  }

  if (fn == 5) {  // restart
    leaveAndReturn(!faults_.neverReturnFromBootloader);
    return ok(cmd, {});
  }
  return fail(cmd, kErrInvalidFunction);
}

}  // namespace sim
