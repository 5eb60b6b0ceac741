// What the receiver answers in normal mode: its registers (index 0xFF), the wireless
// notifications, pairing, and the reports it carries to and from its paired devices.
#include <algorithm>

#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/simulated_receiver.h"

namespace sim {
namespace {

// This is the bit of register 0x00 byte 1 that turns on wireless notifications, the same bit
// notify tests.
constexpr uint8_t kNotifyWireless = 0x01;  // register 0x00, byte 1

// Compares only the first three characters; the fourth array element, the literal's terminator, is
// not checked.
bool is(const uint8_t* p, const char (&text)[4]) {
  return p[0] == text[0] && p[1] == text[1] && p[2] == text[2];
}

}  // namespace

void SimulatedReceiver::handleNormal(Report cmd, TimePoint arrival, Outgoing& out) {
  // Anything shorter than a short report, or with another report id, is dropped without an answer.
  if (cmd.size() < kShortLength || (cmd[0] != kShortId && cmd[0] != kLongId)) return;
  if (cmd[1] == kReceiverIndex) {
    registerCommand(cmd, arrival, out);
  } else {
    deviceCommand(cmd, arrival, out);
  }
}

void SimulatedReceiver::registerCommand(const Report& cmd, TimePoint arrival, Outgoing& out) {
  const uint8_t sub = cmd[2], address = cmd[3];
  // A silenced register gets no answer at all, not even an error, and the command changes nothing.
  if (faults_.silent || faults_.silentRegisters.count(address)) return;

  TimePoint due = answerDue(arrival);
  bool fast = faults_.fastAnswers != 0;
  // A fast answer ignores the latency fault and leaves fastLatency after arrival. A positive count
  // is spent one answer at a time; a negative one never runs out.
  if (fast) {
    if (faults_.fastAnswers > 0) --faults_.fastAnswers;
    due = arrival + faults_.fastLatency;
  }
  auto answer = [&](Report r) {
    // The copy is due later, so it leaves after whatever follows the answer.
    if (fast && faults_.copyFastAnswers) out.add(due + faults_.copyDelay, r);
    out.add(due, std::move(r));
  };
  auto error = [&](uint8_t code) {
    answer({kShortId, kReceiverIndex, kError, sub, address, code, 0});
  };

  // Busy is checked before the error table and before the command runs, so a busy answer leaves
  // registers unchanged. As with fastAnswers, a negative busy never runs out.
  if (faults_.busy != 0) {
    if (faults_.busy > 0) --faults_.busy;
    ++faultsStruck_;
    return error(kErrBusy);
  }
  if (auto it = faults_.registerErrors.find(address); it != faults_.registerErrors.end()) {
    return error(it->second);
  }

  const uint8_t* p = cmd.data() + 4;
  switch (sub) {
    case kSetShort: {
      // setShort splits its notifications: "before" holds the connection replay and "after" holds
      // lock and unpairing notices. Appending before, the answer, then after puts them in that
      // order in out.
      Outgoing before, after;
      if (auto code = setShort(address, p, due, before, after)) return error(*code);
      out.append(std::move(before));
      answer({kShortId, kReceiverIndex, kSetShort, address, 0, 0, 0});
      out.append(std::move(after));
      return;
    }
    case kGetShort: {
      // Short values are three bytes and stay zero unless the getter sets them; for 0x02, for
      // instance, only byte 1 is set.
      Report value(3, 0);
      if (auto code = getShort(address, p, value)) return error(*code);
      answer({kShortId, kReceiverIndex, kGetShort, address, value[0], value[1], value[2]});
      return;
    }
    case kGetLong: {
      Report value(16, 0);
      if (auto code = getLong(address, p, value)) return error(*code);
      Report r = {kLongId, kReceiverIndex, kGetLong, address};
      r.insert(r.end(), value.begin(), value.end());
      answer(std::move(r));
      return;
    }
    case kSetLong:  // no long register of the receiver is writable
      return error(kErrAddress);
    default:
      return error(kErrSubId);
  }
}

std::optional<uint8_t> SimulatedReceiver::setShort(uint8_t address, const uint8_t* p, TimePoint due,
                                                   Outgoing& before, Outgoing& after) {
  switch (address) {
    case 0x00:
      std::copy_n(p, 3, reg00_.begin());
      return std::nullopt;
    case 0x02:
      // Only the value 0x02 starts the replay; anything else is an invalid value.
      if (p[0] != 0x02) return kErrValue;
      // The replay: one connection notification per paired device, before the answer.
      if (faults_.dropReplays != 0) {
        if (faults_.dropReplays > 0) --faults_.dropReplays;
        return std::nullopt;
      }
      for (int i = 0; i < config_.slotCount; ++i) {
        if (slots_[i]) notify(before, due, connection(static_cast<uint8_t>(i + 1), *slots_[i]));
      }
      return std::nullopt;
    case 0x03:
      std::copy_n(p, 3, reg03_.begin());
      return std::nullopt;
    case 0xB2:
      switch (p[0]) {
        case 0x01:
          openLock(p[2], due, after);
          return std::nullopt;
        case 0x02:
          // Closing a lock that is not open is acknowledged but sends no lock status.
          if (lockOpen_) closeLock(kLockClosedNoPairing, due, after);
          return std::nullopt;
        case 0x03: {
          const uint8_t index = p[1];
          // The slot index is 1-based, so index 1 is slots_[0]. Unpairing also forgets any late
          // answers held for that slot.
          if (index < 1 || index > config_.slotCount || !slots_[index - 1]) return kErrValue;
          slots_[index - 1].reset();
          late_.erase(index);
          notify(after, due, {kShortId, index, kUnpaired, 0x02, 0, 0, 0});
          return std::nullopt;
        }
        default:
          return kErrValue;
      }
    case 0xF0:
      // The leave is scheduled leaveDelay after the answer's due time, and enterBootloader_ makes
      // the next power cycle start the bootloader. With ignore-icp the command is still
      // acknowledged but nothing happens.
      if (is(p, "ICP")) {
        if (!faults_.ignoreIcp) {
          enterBootloader_ = true;
          leave(due + config_.leaveDelay, config_.bootloaderArrival);
        } else {
          ++faultsStruck_;
        }
      } else if (p[0] == 'L' && p[1] == 'T') {
        std::copy_n(p, 3, regF0_.begin());  // a device update mode; read back by a get
      } else if (is(p, "XIT")) {
        // XIT clears the mode bytes that an LT write stored.
        regF0_ = {};
      } else {
        return kErrValue;
      }
      return std::nullopt;
    default:
      return kErrAddress;
  }
}

std::optional<uint8_t> SimulatedReceiver::getShort(uint8_t address, const uint8_t* p,
                                                   Report& value) const {
  switch (address) {
    case 0x00:
      std::copy(reg00_.begin(), reg00_.end(), value.begin());
      return std::nullopt;
    case 0x02:
      value[1] = static_cast<uint8_t>(
          std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
      return std::nullopt;
    case 0x03:
      std::copy(reg03_.begin(), reg03_.end(), value.begin());
      return std::nullopt;
    case 0xF0:
      std::copy(regF0_.begin(), regF0_.end(), value.begin());
      return std::nullopt;
    case 0xF1: {
      // The first byte repeats the parameter, so that the answer tells which it is.
      const ReceiverFirmware app = flash_.application().value_or(ReceiverFirmware{0, 0, 0});
      value[0] = p[0];
      switch (p[0]) {
        case 1:
          value[1] = app.number;
          value[2] = app.release;
          return std::nullopt;
        case 2:
          value[1] = static_cast<uint8_t>(app.build >> 8);
          value[2] = static_cast<uint8_t>(app.build);
          return std::nullopt;
        case 3:
          value[1] = static_cast<uint8_t>(config_.hardwareRevision >> 8);
          value[2] = static_cast<uint8_t>(config_.hardwareRevision);
          return std::nullopt;
        case 4:
          value[1] = config_.bootloaderMajor;
          value[2] = config_.bootloaderMinor;
          return std::nullopt;
        default:
          return kErrValue;
      }
    }
    default:
      return kErrAddress;
  }
}

std::optional<uint8_t> SimulatedReceiver::getLong(uint8_t address, const uint8_t* p,
                                                  Report& value) const {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) value[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  switch (address) {
    case 0xB3:
      // One status byte per slot: bit 0 paired, bit 1 in range.
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]) value[i] = slots_[i]->linked ? 0x03 : 0x01;
      }
      return std::nullopt;
    case 0xB5: {
      value[0] = p[0];
      if (p[0] == 0x03) {
        put32(1, config_.serial);
        return std::nullopt;
      }
      // Parameters 0x30 to 0x3E read a device record and 0x40 to 0x4E its name. The low nibble is
      // the slot minus one, so 0x42 is the name of slot 3.
      const bool record = p[0] >= 0x30 && p[0] < 0x3F;
      const bool name = p[0] >= 0x40 && p[0] < 0x4F;
      if (!record && !name) return kErrValue;
      const int index = (p[0] & 0x0F) + 1;
      if (index > config_.slotCount || !slots_[index - 1]) return kErrValue;
      const WirelessDevice& d = slots_[index - 1]->device;
      if (record) {
        put32(1, d.serial);
        value[5] = d.protocol;
        value[6] = d.deviceType;
        // The wireless product id goes out low byte first, unlike the big-endian serial above.
        value[7] = static_cast<uint8_t>(d.wirelessPid);
        value[8] = static_cast<uint8_t>(d.wirelessPid >> 8);
        value[9] = d.slider & 0x0F;
      } else {
        // A long answer holds 14 characters; a longer name is cut (and its length with it).
        const size_t n = std::min<size_t>(d.name.size(), value.size() - 2);
        value[1] = static_cast<uint8_t>(n);
        std::copy_n(d.name.begin(), n, value.begin() + 2);
      }
      return std::nullopt;
    }
    default:
      return kErrAddress;
  }
}

// ---- Pairing ----

SimulatedReceiver::Report SimulatedReceiver::connection(uint8_t index, const Slot& slot) const {
  const WirelessDevice& d = slot.device;
  return {kShortId,
          index,
          kConnection,
          d.protocol,
          static_cast<uint8_t>((d.deviceType & 0x0F) | (slot.linked ? 0x00 : 0x40)),
          static_cast<uint8_t>(d.wirelessPid),
          static_cast<uint8_t>(d.wirelessPid >> 8)};
}

SimulatedReceiver::Report SimulatedReceiver::lockStatus(bool open, uint8_t error) const {
  return {kShortId, kReceiverIndex, kLockStatus, static_cast<uint8_t>(open ? 1 : 0), error, 0, 0};
}

void SimulatedReceiver::openLock(uint8_t seconds, TimePoint due, Outgoing& out) {
  lockOpen_ = true;
  const uint64_t generation = ++lockGeneration_;
  notify(out, due, lockStatus(true, 0));
  // A configured lockSeconds overrides the host's request, and a request of 0 falls back to
  // defaultLockSeconds.
  const auto open = std::chrono::seconds(config_.lockSeconds != 0 ? config_.lockSeconds
                                         : seconds != 0           ? seconds
                                                                  : config_.defaultLockSeconds);
  // Generation and plug are captured so a timer that outlives this lock does nothing. Closing,
  // reopening or a power cycle bumps lockGeneration_, and unplugging changes plugId_.
  const uint64_t plug = plugId_;
  // Both events only act on the lock they were set up for.
  auto onLock = [this, generation, plug](auto&& what) {
    std::lock_guard<std::mutex> lock(m_);
    if (generation != lockGeneration_ || !lockOpen_ || plug != plugId_) return;
    Outgoing o;
    what(eventDue(), o);
    send(plugId_, std::move(o));
  };
  // The close timer runs under m_, and its lock status is timed by eventDue when it fires, not
  // from due.
  queue_.post(due + open, [onLock, this] {
    onLock([this](TimePoint at, Outgoing& o) { closeLock(kLockClosedNoPairing, at, o); });
  });
  // Auto-pairing is set up only when no mouse is paired, and that is checked again when the timer
  // fires, since a pairing may have happened in between.
  if (config_.autoPair && !mouseSlot()) {
    queue_.post(due + config_.autoPairDelay, [onLock, this] {
      onLock([this](TimePoint at, Outgoing& o) {
        if (!mouseSlot()) pairMouseLocked(at, o);
      });
    });
  }
}

void SimulatedReceiver::closeLock(uint8_t error, TimePoint due, Outgoing& out) {
  lockOpen_ = false;
  ++lockGeneration_;
  if (faults_.loseLockClosed) {
    ++faultsStruck_;
    return;
  }
  notify(out, due, lockStatus(false, error));
}

bool SimulatedReceiver::pairMouseLocked(TimePoint due, Outgoing& out) {
  // Needs an open lock, normal mode and a plug, otherwise nothing is sent. A paired mouse keeps
  // its slot; otherwise the lowest free slot is taken, and with none free the lock closes with a
  // failure status.
  if (!lockOpen_ || bootloader_ || plugId_ == 0) return false;
  std::optional<uint8_t> index = mouseSlot();
  for (int i = 0; !index && i < config_.slotCount; ++i) {
    if (!slots_[i]) index = static_cast<uint8_t>(i + 1);
  }
  if (!index) {
    closeLock(kLockPairingFailed, due, out);
    return false;
  }
  // Pairing takes a mouse that was just switched on next to the receiver: in range.
  config_.mouseLinked = true;
  slots_[*index - 1] = Slot{config_.mouse, true, true};
  late_.erase(*index);
  notify(out, due, connection(*index, *slots_[*index - 1]));
  // A successful pairing always ends with the lock closing with the paired status, after the
  // connection notification.
  closeLock(kLockPaired, due, out);
  return true;
}

// ---- Paired devices ----

void SimulatedReceiver::deviceCommand(const Report& cmd, TimePoint arrival, Outgoing& out) {
  const uint8_t index = cmd[1];
  auto error = [&](uint8_t code) {
    // Errors for a device are short reports carrying the device's index, due at the normal answer
    // time.
    out.add(answerDue(arrival), {kShortId, index, kError, cmd[2], cmd[3], code, 0});
  };
  if (index < 1 || index > config_.slotCount || !slots_[index - 1]) return error(kErrUnknownDevice);
  const Slot& slot = *slots_[index - 1];
  if (!slot.linked) return error(kErrConnectFail);

  LateAnswers& late = late_[index];
  // With late-answers, each answer lags one request behind and leaves when the next request
  // arrives. If the previous answer is still at the device, owed lets it go straight out when it
  // returns.
  if (faults_.lateDeviceAnswers) {
    // The answer held back from the previous request leaves with this one (or as soon as
    // it is back from the device).
    if (!late.held.empty()) {
      out.add(eventDue(), std::move(late.held.front()));
      late.held.pop_front();
    } else if (late.awaited > 0) {
      ++late.owed;
    }
  }
  // Paired devices other than the mouse take the command but never answer, though the step above
  // may still release a held answer.
  if (!slot.isMouse || !mouse_) return;  // an inert device: nothing answers
  ++late.awaited;
  // The weak pointer drops an answer that comes back after the receiver is gone, and the captured
  // plug lets onDeviceAnswer discard answers from before a replug.
  std::weak_ptr<SimulatedReceiver> self = weak_from_this();
  const uint64_t plug = plugId_;
  // The receiver takes the command in the next frame before it goes over the air, and the
  // device's answer leaves in the frame after it comes back: a relayed answer, however
  // quick the device, never comes back within a millisecond of its command.
  const TimePoint taken =
      faults_.latency == ReceiverFaults::kNextFrame ? nextFrame(arrival) : arrival;
  queue_.post(taken, [mouse = mouse_, cmd, self, plug, index] {
    mouse->onRadioRequest(cmd, [self, plug, index](std::vector<uint8_t> answer) {
      if (auto receiver = self.lock()) receiver->onDeviceAnswer(plug, index, std::move(answer));
    });
  });
}

void SimulatedReceiver::onDeviceAnswer(uint64_t plugId, uint8_t index, Report answer) {
  std::lock_guard<std::mutex> lock(m_);
  // Answers for another plug, or arriving while in bootloader mode, are dropped.
  if (plugId != plugId_ || bootloader_ || answer.size() < kShortLength) return;
  LateAnswers& late = late_[index];
  if (late.awaited > 0) --late.awaited;
  const auto& slot = slots_[index - 1];
  if (!slot || !slot->linked || !slot->isMouse) return;  // lost on the way
  // Answers cross the air in long frames; error reports stay short.
  if (answer[0] == kShortId && answer[2] != 0xFF && answer[2] != kError) {
    answer.resize(kLongLength, 0);
    answer[0] = kLongId;
  }
  if (faults_.lateDeviceAnswers) {
    // An owed answer goes out now; otherwise it waits in held for the next request to this slot.
    if (late.owed > 0) {
      --late.owed;
    } else {
      late.held.push_back(std::move(answer));
      return;
    }
  }
  Outgoing out;
  out.add(eventDue(), std::move(answer));
  send(plugId, std::move(out));
}

}  // namespace sim
