/*
 * Plays a device whose answers come from fuzz input, and records such input from a simulated
 * device. ScriptedDevice queues each command the host writes, and a worker thread started at the
 * first plug answers the commands in order. For each command, answer() reads step numbers and
 * report bytes from the script, and the device unplugs when a step says so or the script runs out.
 * RecordingProxy sits between a model and the host and passes every command and input to
 * ScriptWriter, which turns them into a script that ScriptedDevice replays. Report bytes go to the
 * front of that script and step numbers go to its back.
 */
#include "fuzz/support/scripted_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace arvex_fuzz {
namespace {

// The steps of the script. Each report the host writes takes steps until one ends it; steps
// that go on (at most four in a row) let a report come before or after the answer.
enum Step : int {
  kAnswer,         // the command's first four bytes, then bytes of the script
  kAnswerAgain,    // the same (the common case gets two numbers)
  kEcho,           // the command itself, as a ping's answer is
  kError,          // an error report naming the command
  kRaw,            // a report made of script bytes alone
  kUnsolicited,    // a report of script bytes, and the command takes another step
  kSilent,         // no answer at all
  kTwice,          // the answer, twice
  kOtherKind,      // the answer in the other report kind (long for short, short for long)
  kStale,          // the answer to the command before this one
  kUnplug,         // the device leaves
  kAnswerThen,     // the answer, and the command takes another step
  kOtherKindThen,  // the answer in the other kind, and the command takes another step
  kLastStep = kOtherKindThen,
};

}  // namespace

// script_ is a FuzzedDataProvider that reads the caller's bytes in place, so data must stay valid
// while the device answers.
ScriptedDevice::ScriptedDevice(sim::DeviceDescription description, std::vector<ReportKind> kinds,
                               const uint8_t* data, size_t size)
    : description_(std::move(description)), kinds_(std::move(kinds)), script_(data, size) {}

// Setting stop_ releases the worker from its wait in run, so the join that follows returns.
ScriptedDevice::~ScriptedDevice() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScriptedDevice::onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
  plugId_ = plugId;
  plugged_ = true;
  // Only the first plug starts the worker; later plugs just change the host and the id that the
  // worker answers for.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void ScriptedDevice::onUnplugged(uint64_t plugId) {
  {
    std::lock_guard lock(mutex_);
    // A late unplug for an earlier plug id changes nothing. gone_ ends run without a second
    // unplug.
    if (plugId != plugId_) return;
    plugged_ = false;
    gone_ = true;
  }
  wake_.notify_all();
}

void ScriptedDevice::onOutputReport(uint64_t plugId, size_t, std::vector<uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    // Commands are queued in arrival order, and only for the current plug while it is plugged.
    if (plugId != plugId_ || !plugged_) return;
    commands_.push_back(std::move(report));
  }
  wake_.notify_all();
}

bool ScriptedDevice::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void ScriptedDevice::finish() {
  std::shared_ptr<sim::DeviceHost> host;
  uint64_t plug = 0;
  {
    std::lock_guard lock(mutex_);
    if (plugged_) host = host_.lock();
    plug = plugId_;
    stop_ = true;
  }
  wake_.notify_all();
  // The unplug and the join happen after the lock is released, because the worker needs mutex_ to
  // see stop_. The worker never joins itself.
  if (host) host->unplug(plug);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScriptedDevice::run() {
  for (;;) {
    std::vector<uint8_t> command;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || gone_ || !commands_.empty(); });
      if (stop_ || gone_) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    if (std::getenv("ARVEX_FUZZ_TRACE")) {
      std::fprintf(stderr, "cmd");
      for (uint8_t b : command) std::fprintf(stderr, " %02x", b);
      std::fprintf(stderr, " (%zu left)\n", script_.remaining_bytes());
    }
    // A refused step or an empty script ends the conversation: the device unplugs itself and the
    // thread stops answering.
    if (!answer(command) || script_.remaining_bytes() == 0) {
      std::shared_ptr<sim::DeviceHost> host;
      uint64_t plug = 0;
      {
        std::lock_guard lock(mutex_);
        host = host_.lock();
        plug = plugId_;
      }
      if (host) host->unplug(plug);
      return;
    }
  }
}

const ReportKind& ScriptedDevice::kindFor(uint8_t id) const {
  for (const ReportKind& k : kinds_) {
    if (k.id == id) return k;
  }
  // An unknown report id falls back to the first kind; answer refuses to run with no kinds.
  return kinds_.front();
}

std::vector<uint8_t> ScriptedDevice::report(const ReportKind& kind,
                                            const std::vector<uint8_t>& head) {
  // Keeps up to four leading bytes of the head, always at least one, and puts the kind's id in the
  // first byte. Script bytes from the front fill the rest, with zero padding up to the kind's
  // length. Example: kind {0x11, 20} with a 7-byte command keeps 4 bytes and asks for 16; if only
  // 5 are left, 11 zeros follow.
  std::vector<uint8_t> out(head.begin(), head.begin() + std::min<size_t>(head.size(), 4));
  out.resize(std::max<size_t>(out.size(), 1));
  out[0] = kind.id;
  const size_t rest = kind.length > out.size() ? kind.length - out.size() : 0;
  std::vector<uint8_t> bytes = script_.ConsumeBytes<uint8_t>(rest);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(kind.length, 0);
  return out;
}

void ScriptedDevice::send(std::vector<uint8_t> report) {
  std::shared_ptr<sim::DeviceHost> host;
  uint64_t plug = 0;
  {
    std::lock_guard lock(mutex_);
    // The host is taken under the lock, but the report is sent outside it.
    host = host_.lock();
    plug = plugId_;
  }
  if (host) host->sendInput(plug, std::move(report));
}

bool ScriptedDevice::answer(const std::vector<uint8_t>& command) {
  if (command.empty() || kinds_.empty()) return false;
  const ReportKind& own = kindFor(command[0]);
  // With kKinds {0x10,7},{0x11,20}: a 0x11 command has other 0x10, while a 0x10 or an unknown id
  // has other 0x11. With a single kind, other is own.
  const ReportKind& other = kinds_.size() > 1 && own.id == kinds_[0].id ? kinds_[1] : kinds_[0];
  bool more = true;
  // At most five steps per command, and each step takes one step number. ScriptWriter never writes
  // more than four inputs plus a closing kSilent.
  for (int steps = 0; more && steps < 5; ++steps) {
    if (script_.remaining_bytes() == 0) return false;
    more = false;
    switch (script_.ConsumeIntegralInRange<int>(0, kLastStep)) {
      case kAnswer:
      case kAnswerAgain:
        send(report(own, command));
        break;
      case kAnswerThen:
        send(report(own, command));
        more = true;
        break;
      case kEcho: {
        std::vector<uint8_t> echo = command;
        echo.resize(own.length, 0);
        send(std::move(echo));
        break;
      }
      case kError: {
        const bool feature = script_.ConsumeBool();
        // Always uses the first kind: {id, command[1], 0xFF or 0x8F, command[2], command[3],
        // script byte}. This is the layout that ScriptWriter::finishCommand recognises as an
        // error.
        std::vector<uint8_t> error = {kinds_[0].id,
                                      command.size() > 1 ? command[1] : uint8_t{0},
                                      static_cast<uint8_t>(feature ? 0xFF : 0x8F),
                                      command.size() > 2 ? command[2] : uint8_t{0},
                                      command.size() > 3 ? command[3] : uint8_t{0},
                                      script_.ConsumeIntegral<uint8_t>()};
        error.resize(kinds_[0].length, 0);
        send(std::move(error));
        break;
      }
      case kRaw:
        send(report(script_.ConsumeBool() ? other : own, {}));
        break;
      case kUnsolicited:
        // The bool comes from the back of the script and the four head bytes from its front, so
        // either order of argument evaluation reads the same bytes.
        send(report(script_.ConsumeBool() ? other : own, script_.ConsumeBytes<uint8_t>(4)));
        more = true;
        break;
      case kSilent:
        break;
      case kTwice: {
        std::vector<uint8_t> r = report(own, command);
        send(r);
        send(std::move(r));
        break;
      }
      case kOtherKind:
        send(report(other, command));
        break;
      case kOtherKindThen:
        send(report(other, command));
        more = true;
        break;
      case kStale:
        // Nothing is sent for the first command, because previous_ is still empty.
        if (!previous_.empty()) send(report(kindFor(previous_[0]), previous_));
        break;
      case kUnplug:
        return false;
    }
  }
  // previous_ changes only when a command ends without an unplug.
  previous_ = command;
  return true;
}

// ---- Recording ----

void ScriptWriter::command(const std::vector<uint8_t>& report) {
  // Closing the open command first turns its inputs into steps before inputs_ is cleared. An empty
  // command opens nothing, so inputs that follow it are dropped.
  finishCommand();
  command_ = report;
  inputs_.clear();
  open_ = !report.empty();
}

void ScriptWriter::input(const std::vector<uint8_t>& report) {
  if (open_ && !report.empty()) inputs_.push_back(report);
}

const ReportKind& ScriptWriter::kindFor(uint8_t id) const {
  for (const ReportKind& k : kinds_) {
    if (k.id == id) return k;
  }
  return kinds_.front();
}

void ScriptWriter::take(const std::vector<uint8_t>& report, size_t from, size_t length) {
  // Appends exactly length bytes, with zero beyond the end of the report, to match what report()
  // consumes from the front.
  for (size_t i = from; i < from + length; ++i) front_.push_back(i < report.size() ? report[i] : 0);
}

void ScriptWriter::finishCommand() {
  if (!open_) return;
  open_ = false;
  const uint8_t own = kindFor(command_[0]).id;
  auto isAnswer = [&](const std::vector<uint8_t>& r) {
    return r.size() >= 4 && std::equal(r.begin() + 1, r.begin() + 4, command_.begin() + 1);
  };
  auto isError = [&](const std::vector<uint8_t>& r) {
    return r.size() >= 6 && command_.size() >= 4 && (r[2] == 0xFF || r[2] == 0x8F) &&
           r[1] == command_[1] && r[3] == command_[2] && r[4] == command_[3];
  };
  // Up to four inputs become steps. An answer matches command bytes 1 to 3, whatever its kind.
  // Example: command 10 FF 81 00 and input 11 FF 81 00 as the only input give kOtherKind. Inputs
  // that are neither an answer nor an error are replayed as kUnsolicited plus a kind bool and all
  // their bytes. The last of them adds kSilent, because kUnsolicited asks for another step.
  const size_t n = std::min<size_t>(inputs_.size(), 4);
  bool answered = false;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint8_t>& r = inputs_[i];
    const bool last = i + 1 == n;
    const bool same = r[0] == own;
    if (!answered && isError(r)) {
      back_.push_back(kError);
      // The byte 1 reads back through ConsumeBool as the 0xFF form, and 0 as the 0x8F form.
      back_.push_back(r[2] == 0xFF ? 1 : 0);
      back_.push_back(r[5]);
      return;  // an error ends the command; what follows it is not kept
    }
    if (!answered && isAnswer(r)) {
      back_.push_back(static_cast<uint8_t>(same ? (last ? kAnswer : kAnswerThen)
                                                : (last ? kOtherKind : kOtherKindThen)));
      take(r, 4, kindFor(r[0]).length - 4);
      answered = true;
      continue;
    }
    back_.push_back(kUnsolicited);
    back_.push_back(same ? 0 : 1);
    take(r, 0, 4);
    take(r, 4, kindFor(r[0]).length - 4);
    if (last) back_.push_back(kSilent);
  }
  if (n == 0) back_.push_back(kSilent);
}

std::vector<uint8_t> ScriptWriter::finish() {
  finishCommand();
  // The numbers are taken from the back in the order they were written.
  std::vector<uint8_t> out = front_;
  // Example: if back_ is {kAnswer, kSilent}, the script ends with kSilent followed by kAnswer. A
  // range of 0 to kLastStep takes one byte, so the first step read is kAnswer.
  out.insert(out.end(), back_.rbegin(), back_.rend());
  return out;
}

std::vector<uint8_t> RecordingProxy::script() {
  // The lock keeps the read from overlapping commands and inputs recorded on other threads. finish
  // also closes the last open command.
  std::lock_guard lock(mutex_);
  return writer_.finish();
}

void RecordingProxy::onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) {
  {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }
  // The model gets the proxy as its host, so its inputs and unplugs pass through sendInput and
  // unplug here.
  model_->onPlugged(weak_from_this(), plugId);
}

void RecordingProxy::onUnplugged(uint64_t plugId) {
  model_->onUnplugged(plugId);
}

void RecordingProxy::onOutputReport(uint64_t plugId, size_t collection,
                                    std::vector<uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    // The command is recorded before it is forwarded, so answers the model sends at once fall
    // under it.
    writer_.command(report);
    if (std::getenv("ARVEX_FUZZ_TRACE")) {
      std::fprintf(stderr, "rec");
      for (uint8_t b : report) std::fprintf(stderr, " %02x", b);
      std::fprintf(stderr, "\n");
    }
  }
  model_->onOutputReport(plugId, collection, std::move(report));
}

bool RecordingProxy::sendInput(uint64_t plugId, std::vector<uint8_t> report) {
  std::shared_ptr<sim::DeviceHost> host;
  {
    std::lock_guard lock(mutex_);
    writer_.input(report);
    host = host_.lock();
  }
  // Each input is recorded before it is forwarded. The result is false once the host is gone.
  return host && host->sendInput(plugId, std::move(report));
}

void RecordingProxy::unplug(uint64_t plugId) {
  std::shared_ptr<sim::DeviceHost> host;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
  }
  if (host) host->unplug(plugId);
}

}  // namespace arvex_fuzz
