// What the receiver's bootloader answers: 33-byte frames [0, T, address, size, 28 data
// bytes], answered in the same layout with byte 1 = T, or an error code when the command
// failed. One answer per command, in the order the commands came.
#include <algorithm>
#include <cstdio>

#include "sim/receiver/simulated_receiver.h"

namespace sim {
namespace {

constexpr uint8_t kWindow = 0x80, kFlash = 0xD0, kWrite = 0xC0, kLeave = 0x70, kIdentity = 0x50,
                  kIdentityAlt = 0xA0;
constexpr uint8_t kErase = 0x00, kProgram = 0x01, kClear = 0x02, kCheck = 0x03;
constexpr size_t kDataAt = 5, kDataSize = 28;

std::optional<BootStep> stepOf(uint8_t command, uint8_t subcommand) {
  switch (command) {
    case kWindow:
      return BootStep::Window;
    case kWrite:
      return BootStep::Write;
    case kLeave:
      return BootStep::Leave;
    case kIdentity:
    case kIdentityAlt:
      return BootStep::Identity;
    case kFlash:
      switch (subcommand) {
        case kErase:
          return BootStep::Erase;
        case kProgram:
          return BootStep::Program;
        case kClear:
          return BootStep::Clear;
        case kCheck:
          return BootStep::Check;
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

void put16(std::vector<uint8_t>& r, size_t at, uint16_t v) {
  r[at] = static_cast<uint8_t>(v >> 8);
  r[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

void SimulatedReceiver::handleBootloader(const Report& cmd, TimePoint arrival, Outgoing& out) {
  if (cmd.size() < kDataAt + kDataSize) return;
  const uint8_t command = cmd[1];
  const uint16_t address = static_cast<uint16_t>(cmd[2] << 8 | cmd[3]);
  const uint8_t size = cmd[4];
  const uint8_t* data = cmd.data() + kDataAt;
  const std::optional<BootStep> step = stepOf(command, data[0]);

  std::optional<StepFault::Kind> fault;
  if (step) {
    const int n = ++stepCounts_[static_cast<size_t>(*step)];
    for (const StepFault& f : faults_.steps) {
      if (f.step == *step && f.nth == n) fault = f.kind;
    }
    if (fault) ++faultsStruck_;
  }
  if (fault == StepFault::Kind::Silent) return;

  Report answer = cmd;
  answer[1] = command;
  std::chrono::milliseconds busy{0};
  bool leaving = false;
  if (fault == StepFault::Kind::Wrong) {
    answer[1] = kBootErrFailed;
  } else if (!step) {
    answer[1] = command == kFlash ? kBootErrSubcommand : kBootErrCommand;
  } else if (command == kFlash && size != 1) {
    answer[1] = kBootErrSize;
  } else {
    switch (*step) {
      case BootStep::Window: {
        FlashWindow w = flash_.window();
        if (faults_.badWindow) w = {0xF000, 0xFFEF, w.pageSize};  // above every image line
        std::fill(answer.begin() + kDataAt, answer.end(), 0);
        answer[4] = 6;
        put16(answer, kDataAt, w.start);
        put16(answer, kDataAt + 2, w.end);
        put16(answer, kDataAt + 4, w.pageSize);
        break;
      }
      case BootStep::Erase:
        flash_.erase();
        applicationValid_ = false;
        busy = config_.eraseTime;
        break;
      case BootStep::Clear:
        flash_.clearBuffer();
        break;
      case BootStep::Write:
        if (size == 0 || size > kDataSize) {
          answer[1] = kBootErrSize;
        } else if (!flash_.writeBuffer(address, {data, size})) {
          answer[1] = kBootErrAddress;
        }
        break;
      case BootStep::Program:
        if (!flash_.program(address)) {
          answer[1] = kBootErrAddress;
        } else {
          applicationValid_ = false;  // valid again only after a check
        }
        break;
      case BootStep::Check:
        applicationValid_ = flash_.application().has_value();
        if (!applicationValid_) answer[1] = kBootErrCheck;
        busy = config_.checkTime;
        break;
      case BootStep::Leave:
        leaving = true;
        break;
      case BootStep::Identity: {
        // "RQR" + number "." release "_B" build: the product's number, and the version of
        // the application in flash (zeros when there is none).
        ReceiverFirmware app{config_.firmware.number, 0, 0};
        if (applicationValid_) app = flash_.application().value_or(app);
        char text[16];
        std::snprintf(text, sizeof text, "RQR%02X.%02X_B%04X", app.number, app.release, app.build);
        std::fill(answer.begin() + kDataAt, answer.end(), 0);
        answer[4] = 14;
        std::copy_n(text, 14, answer.begin() + kDataAt);
        break;
      }
    }
  }

  if (faults_.bareAnswers && step != BootStep::Window && step != BootStep::Identity) {
    std::fill(answer.begin() + kDataAt, answer.end(), 0);
  }

  // Commands are worked on one after the other: an answer never overtakes an earlier one.
  TimePoint due = faults_.latency == ReceiverFaults::kNextFrame ? nextFrame(arrival)
                                                                : arrival + faults_.latency;
  due = std::max(due, bootBusyUntil_) + busy;
  if (fault == StepFault::Kind::Late) {
    // Past the host's time-out for it; the bootloader is not held up meanwhile.
    due = std::max(due, arrival + bootStepTimeout(*step) + std::chrono::milliseconds(100));
  } else {
    bootBusyUntil_ = due;
  }
  out.add(due, std::move(answer));

  if (leaving) {
    // The application starts only when it passed its check since it was last changed.
    enterBootloader_ = !applicationValid_ || faults_.stayInBootloader;
    if (applicationValid_ && faults_.stayInBootloader) ++faultsStruck_;
    leave(due + config_.leaveDelay, config_.restartDelay);
  }
}

}  // namespace sim
