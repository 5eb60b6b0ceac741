// The receiver's life: plugging in either mode, its thread, answer timing, mode changes
// and the things that happen around it. What it answers is in receiver_registers.cpp
// (normal mode) and receiver_bootloader.cpp.
#include "sim/receiver/simulated_receiver.h"

#include <cstdio>

#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {
namespace {

// One input and one output capability per collection, as the vendor's devices expose
// them. The input is a button capability: hosts read a collection's report id from it.
platform::hid::Caps receiverCollection(uint16_t usagePage, uint16_t usage, uint8_t reportId,
                                       uint16_t length) {
  // Both directions use the given length; the output value count is length - 1 because the first
  // byte of a report is its report id.
  platform::hid::Caps caps;
  caps.usagePage = usagePage;
  caps.usage = usage;
  caps.inputReportByteLength = length;
  caps.outputReportByteLength = length;
  caps.numberInputDataIndices = 1;
  caps.numberOutputDataIndices = 1;
  platform::hid::ButtonCap in;
  in.reportId = reportId;
  in.usagePage = usagePage;
  in.usage = usage;
  caps.inputButtonCaps.push_back(in);
  platform::hid::ValueCap out;
  out.reportId = reportId;
  out.usagePage = usagePage;
  out.usage = usage;
  out.bitSize = 8;
  out.reportCount = static_cast<uint16_t>(length - 1);
  caps.outputValueCaps.push_back(out);
  return caps;
}

}  // namespace

std::chrono::milliseconds bootStepTimeout(BootStep step) {
  using std::chrono::milliseconds;
  // Erase allows the longest time, and any step not listed, such as Write or Program, gets 50 ms.
  switch (step) {
    case BootStep::Erase:
      return milliseconds(2000);
    case BootStep::Clear:
      return milliseconds(100);
    case BootStep::Check:
      return milliseconds(1000);
    default:
      return milliseconds(50);
  }
}

const char* bootStepName(BootStep step) {
  switch (step) {
    case BootStep::Window:
      return "window";
    case BootStep::Erase:
      return "erase";
    case BootStep::Clear:
      return "clear";
    case BootStep::Write:
      return "write";
    case BootStep::Program:
      return "program";
    case BootStep::Check:
      return "check";
    case BootStep::Leave:
      return "leave";
    case BootStep::Identity:
      return "identity";
  }
  // Reached only for a value outside the enum.
  return "?";
}

SimulatedReceiver::SimulatedReceiver(ReceiverConfig config, std::shared_ptr<SimulatedMouse> mouse)
    : config_(std::move(config)), mouse_(std::move(mouse)), flash_(config_.window) {
  // slotCount is clamped to 1 through slots_.size() before any slot is filled, so later index
  // checks against slotCount stay within slots_.
  if (config_.slotCount < 1) config_.slotCount = 1;
  if (config_.slotCount > static_cast<int>(slots_.size())) config_.slotCount = slots_.size();
  // Starting in the bootloader skips install, leaving the flash erased as the ReceiverFlash
  // constructor set it.
  if (config_.startInBootloader) {
    bootloader_ = true;
  } else {
    flash_.install(config_.firmware);
    // The mode follows the trailer check, so a window too small to hold a trailer starts in the
    // bootloader.
    applicationValid_ = flash_.application().has_value();
    bootloader_ = !applicationValid_;
  }
  auto inRange = [&](uint8_t index) { return index >= 1 && index <= config_.slotCount; };
  // Other devices are placed first, so the mouse replaces one that mouseIndex names as well;
  // indexes outside 1 to slotCount are ignored.
  for (const auto& [index, device] : config_.otherDevices) {
    if (inRange(index)) slots_[index - 1] = Slot{device, true, false};
  }
  if (config_.mousePaired && inRange(config_.mouseIndex)) {
    slots_[config_.mouseIndex - 1] = Slot{config_.mouse, config_.mouseLinked, true};
  }
}

SimulatedReceiver::~SimulatedReceiver() = default;

void SimulatedReceiver::setFaults(const ReceiverFaults& faults) {
  std::lock_guard<std::mutex> lock(m_);
  faults_ = faults;
  // New faults restart the counters, so unplugAtCommand is counted from here.
  commands_ = 0;
  faultsStruck_ = 0;
  stepCounts_.fill(0);
}

// ---- State for tests ----

bool SimulatedReceiver::inBootloader() const {
  std::lock_guard<std::mutex> lock(m_);
  return bootloader_;
}
std::optional<ReceiverFirmware> SimulatedReceiver::application() const {
  std::lock_guard<std::mutex> lock(m_);
  if (!applicationValid_) return std::nullopt;
  return flash_.application();
}
std::vector<uint8_t> SimulatedReceiver::flash() const {
  std::lock_guard<std::mutex> lock(m_);
  return flash_.content();
}
bool SimulatedReceiver::lockOpen() const {
  std::lock_guard<std::mutex> lock(m_);
  return lockOpen_;
}
std::optional<uint8_t> SimulatedReceiver::mouseIndex() const {
  std::lock_guard<std::mutex> lock(m_);
  return mouseSlot();
}
bool SimulatedReceiver::mouseLinked() const {
  std::lock_guard<std::mutex> lock(m_);
  auto index = mouseSlot();
  return index && slots_[*index - 1]->linked;
}
std::array<uint8_t, 3> SimulatedReceiver::shortRegister(uint8_t address) const {
  std::lock_guard<std::mutex> lock(m_);
  switch (address) {
    case 0x00:
      return reg00_;
    case 0x03:
      return reg03_;
    case 0xF0:
      return regF0_;
    default:
      return {};
  }
}
int SimulatedReceiver::commandsReceived() const {
  std::lock_guard<std::mutex> lock(m_);
  return commands_;
}

int SimulatedReceiver::faultsStruck() const {
  std::lock_guard<std::mutex> lock(m_);
  return faultsStruck_;
}

// Returns the lowest slot marked as the mouse, 1-based.
std::optional<uint8_t> SimulatedReceiver::mouseSlot() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] && slots_[i]->isMouse) return static_cast<uint8_t>(i + 1);
  }
  return std::nullopt;
}

// ---- Plugging ----

DeviceDescription SimulatedReceiver::describe() const {
  std::lock_guard<std::mutex> lock(m_);
  DeviceDescription d;
  d.vendorId = platform::usb_ids::kVendorId;
  char serial[16];
  // The serial is printed as eight uppercase hex digits, so 0x1234 gives "00001234".
  std::snprintf(serial, sizeof serial, "%08X", config_.serial);
  d.serial = serial;
  if (bootloader_) {
    d.productId = platform::usb_ids::kReceiverBootloaderPid;
    // Major and minor go into the high and low bytes, so 1.4 gives 0x0104.
    d.version = static_cast<uint16_t>(config_.bootloaderMajor << 8 | config_.bootloaderMinor);
    d.product = config_.product + " Bootloader";
    d.collections = {receiverCollection(0xFFB0, 1, 0, kFrameLength)};
  } else {
    auto app = flash_.application().value_or(ReceiverFirmware{});
    d.productId = platform::usb_ids::kReceiverPid;
    d.version = static_cast<uint16_t>(app.number << 8 | app.release);
    d.product = config_.product;
    // Short reports first: hosts that fill slots in arrival order get it in slot 0.
    d.collections = {receiverCollection(0xFF00, 1, kShortId, kShortLength),
                     receiverCollection(0xFF00, 2, kLongId, kLongLength)};
  }
  return d;
}

void SimulatedReceiver::onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) {
  std::lock_guard<std::mutex> lock(m_);
  host_ = std::move(host);
  plugId_ = plugId;
  // The timer is tied to this plug id, so it does nothing after an unplug. Its own lock is
  // released before foreignWrite, which takes m_ again.
  if (!bootloader_ && faults_.foreignWriteAfter) {
    queue_.post(platform::clock().now() + *faults_.foreignWriteAfter, [this, plugId] {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (plugId != plugId_) return;
      }
      foreignWrite(0x00, {0, 0, 0});
    });
  }
}

void SimulatedReceiver::onUnplugged(uint64_t plugId) {
  std::lock_guard<std::mutex> lock(m_);
  if (plugId != plugId_) return;
  // A plugId_ of 0 means unplugged; handle, emit and replugAt all test for it.
  plugId_ = 0;
  powerCycle();
}

// Losing power ends everything volatile; the next start decides the mode.
void SimulatedReceiver::powerCycle() {
  // The bootloader comes up after ICP or when the flash holds no valid application. Registers, the
  // lock, late answers and the boot buffer do not survive.
  bootloader_ = enterBootloader_ || !applicationValid_;
  enterBootloader_ = false;
  reg00_ = reg03_ = regF0_ = {};
  lockOpen_ = false;
  ++lockGeneration_;
  late_.clear();
  flash_.clearBuffer();
  bootBusyUntil_ = {};
}

void SimulatedReceiver::leave(TimePoint at, std::chrono::milliseconds comeBackAfter) {
  const uint64_t plug = plugId_;
  // host->unplug is called outside m_ because onUnplugged takes m_ itself, and the non-recursive
  // mutex would deadlock if the host called back at once.
  queue_.post(at, [this, plug] {
    std::shared_ptr<DeviceHost> host;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (plug != plugId_) return;
      host = host_.lock();
    }
    if (host) host->unplug(plug);
  });
  // The replug is queued even if the unplug turns out to be stale; replugAt does nothing while a
  // plug is present.
  replugAt(at + comeBackAfter);
}

void SimulatedReceiver::replugAt(TimePoint at) {
  queue_.post(at, [this] {
    // Gives up if the receiver is already being destroyed or the host is gone.
    auto self = weak_from_this().lock();  // first: released last
    std::shared_ptr<DeviceHost> host;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (plugId_ != 0) return;  // plugged in already
      host = host_.lock();
    }
    if (host && self) host->plug(self);
  });
}

// ---- Commands and answers ----

void SimulatedReceiver::onOutputReport(uint64_t plugId, size_t, std::vector<uint8_t> report) {
  // Only queues: the writer's thread is waiting.
  const TimePoint arrival = platform::clock().now();
  std::lock_guard<std::mutex> lock(m_);
  // handle runs later on the queue, but answers are timed from the captured arrival, not from when
  // handling starts.
  queue_.post(arrival, [this, plugId, report = std::move(report), arrival]() mutable {
    handle(plugId, std::move(report), arrival);
  });
}

void SimulatedReceiver::handle(uint64_t plugId, Report cmd, TimePoint arrival) {
  std::lock_guard<std::mutex> lock(m_);
  if (plugId != plugId_ || plugId == 0) return;  // sent to a plug that is gone
  ++commands_;
  // Only the command whose count equals unplugAtCommand is affected. The unplug is queued for its
  // arrival time, and the command is neither handled nor answered.
  if (faults_.unplugAtCommand > 0 && commands_ == faults_.unplugAtCommand) {
    ++faultsStruck_;
    // Pulled out while the command is in flight: no answer.
    queue_.post(arrival, [this, plugId] {
      std::shared_ptr<DeviceHost> host;
      {
        std::lock_guard<std::mutex> lock(m_);
        host = host_.lock();
      }
      if (host) host->unplug(plugId);
    });
    if (faults_.replugAfter) replugAt(arrival + *faults_.replugAfter);
    return;
  }
  Outgoing out;
  // The mode is read per command, so commands after a mode change go to the new mode's handler.
  if (bootloader_) {
    handleBootloader(cmd, arrival, out);
  } else {
    handleNormal(std::move(cmd), arrival, out);
  }
  send(plugId, std::move(out));
}

void SimulatedReceiver::Outgoing::append(Outgoing&& more) {
  reports.insert(reports.end(), std::make_move_iterator(more.reports.begin()),
                 std::make_move_iterator(more.reports.end()));
}

SimulatedReceiver::TimePoint SimulatedReceiver::nextFrame(TimePoint t) const {
  const auto frame = std::chrono::duration_cast<platform::Clock::duration>(ReceiverFaults::kFrame);
  // Rounds to the next frame boundary strictly after t: with 1 ms frames, 3.2 ms gives 4 ms and 4
  // ms gives 5 ms.
  return TimePoint((t.time_since_epoch() / frame + 1) * frame);
}

// The command is taken in the next frame and answered in the frame after it: a register
// answer never comes back within a millisecond of its command.
SimulatedReceiver::TimePoint SimulatedReceiver::answerDue(TimePoint arrival) const {
  if (faults_.latency != ReceiverFaults::kNextFrame) return arrival + faults_.latency;
  // Two frame steps: arriving at 3.2 ms with 1 ms frames, the answer is due at 5 ms.
  return nextFrame(nextFrame(arrival));
}

// Something the receiver says on its own leaves at the next frame.
SimulatedReceiver::TimePoint SimulatedReceiver::eventDue() const {
  const TimePoint now = platform::clock().now();
  if (faults_.latency != ReceiverFaults::kNextFrame) return now + faults_.latency;
  return nextFrame(now);
}

void SimulatedReceiver::notify(Outgoing& out, TimePoint due, Report report) const {
  // Wireless notifications only while a host has asked for them (register 0x00).
  if (reg00_[1] & 0x01) out.add(due, std::move(report));
}

// Each report becomes its own queued task at its due time, and emit checks the plug again then, so
// reports for a replaced plug are dropped.
void SimulatedReceiver::send(uint64_t plugId, Outgoing out) {
  for (auto& [due, report] : out.reports) {
    queue_.post(due, [this, plugId, report = std::move(report)]() mutable {
      emit(plugId, std::move(report));
    });
  }
}

void SimulatedReceiver::emit(uint64_t plugId, Report report) {
  std::shared_ptr<DeviceHost> host;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (plugId != plugId_ || plugId == 0) return;
    host = host_.lock();
  }
  if (host) host->sendInput(plugId, std::move(report));
}

// ---- What happens around the receiver ----

bool SimulatedReceiver::pairMouse() {
  std::lock_guard<std::mutex> lock(m_);
  Outgoing out;
  // Does nothing without an open lock; the result tells whether a mouse was paired.
  bool paired = pairMouseLocked(eventDue(), out);
  send(plugId_, std::move(out));
  return paired;
}

void SimulatedReceiver::setMouseLinked(bool linked) {
  std::lock_guard<std::mutex> lock(m_);
  auto index = mouseSlot();
  if (!index) {
    config_.mouseLinked = linked;  // taken when it pairs
    return;
  }
  Slot& slot = *slots_[*index - 1];
  if (slot.linked == linked) return;
  slot.linked = linked;
  // In the bootloader the link changes silently; only a normal-mode host is notified.
  if (bootloader_) return;
  Outgoing out;
  notify(out, eventDue(), connection(*index, slot));
  send(plugId_, std::move(out));
}

void SimulatedReceiver::foreignWrite(uint8_t address, std::array<uint8_t, 3> value) {
  std::lock_guard<std::mutex> lock(m_);
  if (bootloader_) return;
  const TimePoint due = eventDue();
  Outgoing out, after;
  // Goes through the same setShort as a host write, then shows itself as a set acknowledgement
  // followed by any notifications setShort produced.
  if (setShort(address, value.data(), due, out, after)) return;  // refused: nothing to see
  out.add(due, {kShortId, kReceiverIndex, kSetShort, address, 0, 0, 0});
  out.append(std::move(after));
  send(plugId_, std::move(out));
}

}  // namespace sim
