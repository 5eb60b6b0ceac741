// The mouse's life: plugging, its worker thread, answer timing and faults, mode changes.
// What it answers is in mouse_features.cpp and mouse_dfu.cpp.
#include <algorithm>

#include "platform/usb_ids.h"
#include "sim/mouse/mouse_transfer.h"
#include "sim/mouse/simulated_mouse.h"

namespace sim {

// catalogue_ is built from the moved-in config_. The tables, LED states and profile memory are all
// set up before the worker thread starts, because the worker may run queued actions that use them.
SimulatedMouse::SimulatedMouse(MouseConfig config)
    : config_(std::move(config)), catalogue_(config_.catalogue) {
  bootloader_ = config_.startInBootloader;
  main_ = config_.mainFirmware;
  second_ = config_.secondFirmware;
  leds_ = config_.leds;
  buildFeatureTables();
  ledStates_.assign(leds_.size(), {});
  profiles_.assign(kProfileMemorySize, 0);
  // Byte i starts as i × 7 + 3, taken modulo 256, so byte 0 is 3 and byte 1 is 10. This pattern is
  // unlike the 0xFF that a firmware update leaves.
  for (size_t i = 0; i < profiles_.size(); ++i) profiles_[i] = static_cast<uint8_t>(i * 7 + 3);
  // The worker keeps its own reference to the alive flag, so it can still read the flag after this
  // object is gone.
  auto alive = alive_;
  worker_ = std::thread([this, alive] {
    (void)alive;
    workerLoop();
  });
}

// stop_ is set under the lock and the worker woken, so the worker returns at its next check of
// stop_.
SimulatedMouse::~SimulatedMouse() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  // A thread cannot join itself, so when the destructor runs on the worker, the thread is detached
  // instead.
  if (worker_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside one of our own actions: the worker sees alive_ false
    // when the action returns and ends without touching this object again.
    *alive_ = false;
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

// The answer and report counters restart here, so fault numbers such as dropAnswer count from the
// first answer after this call.
void SimulatedMouse::setFaults(const MouseFaults& faults) {
  std::lock_guard<std::mutex> lock(m_);
  faults_ = faults;
  answers_ = 0;
  reportsSent_ = 0;
}

bool SimulatedMouse::inBootloader() const {
  std::lock_guard<std::mutex> lock(m_);
  return bootloader_;
}
BcdVersion SimulatedMouse::mainFirmware() const {
  std::lock_guard<std::mutex> lock(m_);
  return main_;
}
BcdVersion SimulatedMouse::secondFirmware() const {
  std::lock_guard<std::mutex> lock(m_);
  return second_;
}
std::vector<uint8_t> SimulatedMouse::profileMemory() const {
  std::lock_guard<std::mutex> lock(m_);
  return profiles_;
}
void SimulatedMouse::setProfileMemory(const std::vector<uint8_t>& memory) {
  std::lock_guard<std::mutex> lock(m_);
  // Shorter memory is zero-padded and longer memory cut to the fixed size, so the sector and
  // address checks of functions 5 to 8 keep every access in range.
  profiles_ = memory;
  profiles_.resize(kProfileMemorySize, 0);
}
std::vector<MouseLed> SimulatedMouse::leds() const {
  std::lock_guard<std::mutex> lock(m_);
  return leds_;
}
uint16_t SimulatedMouse::activeProfile() const {
  std::lock_guard<std::mutex> lock(m_);
  return activeProfile_;
}
uint8_t SimulatedMouse::resolutionIndex() const {
  std::lock_guard<std::mutex> lock(m_);
  return resolutionIndex_;
}
void SimulatedMouse::setActiveProfile(uint16_t profile, uint8_t resolutionIndex) {
  std::lock_guard<std::mutex> lock(m_);
  activeProfile_ = profile;
  resolutionIndex_ = resolutionIndex;
}
void SimulatedMouse::setLedNvConfig(uint8_t ledIndex, uint8_t nvConfig) {
  std::lock_guard<std::mutex> lock(m_);
  // Every LED with this reported index is updated, not only the first one, as byIndex would pick.
  for (auto& led : leds_) {
    if (led.index == ledIndex) led.nvConfig = nvConfig;
  }
}
uint16_t SimulatedMouse::cookie() const {
  std::lock_guard<std::mutex> lock(m_);
  return cookie_;
}
int SimulatedMouse::answersSent() const {
  std::lock_guard<std::mutex> lock(m_);
  return answers_;
}

void SimulatedMouse::replaceFirmware(BcdVersion main) {
  std::lock_guard<std::mutex> lock(m_);
  main_ = main;
}

void SimulatedMouse::sendUnsolicited(std::vector<uint8_t> report) {
  std::lock_guard<std::mutex> lock(m_);
  uint64_t plug = plugId_;
  // The report is sent unchanged after the latency, and dropped by emit if the plug changed
  // meanwhile.
  scheduleAfterLatency([this, plug, report] { emit(plug, report, false); });
}

void SimulatedMouse::onRadioRequest(std::vector<uint8_t> request, RadioAnswer answer) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // The request is answered on the worker after the latency, and the callback runs outside m_.
    // The request does not pass through handleCommand, so it skips the plug check and the answer
    // faults.
    enqueue(dueAfterLatency(), [this, request = std::move(request), answer = std::move(answer)] {
      std::vector<Report> out;
      {
        std::lock_guard<std::mutex> lock(m_);
        out = this->answer(request);
      }
      for (auto& r : out) answer(std::move(r));
    });
  }
  // The worker is woken after the mutex is released, as in onOutputReport.
  cv_.notify_all();
}

DeviceDescription SimulatedMouse::describe() const {
  std::lock_guard<std::mutex> lock(m_);
  DeviceDescription d;
  d.vendorId = platform::usb_ids::kVendorId;
  // The bootloader product id takes precedence over the BLE one, and the bootloader reports its
  // own version and a name ending in " Bootloader".
  d.productId = bootloader_           ? platform::usb_ids::kMouseBootloaderPid
                : config_.bluetoothLe ? platform::usb_ids::kMouseBlePid
                                      : platform::usb_ids::kMousePid;
  d.version = bootloader_ ? config_.bootloader.version : main_.version;
  d.product = bootloader_ ? config_.name + " Bootloader" : config_.name;
  d.serial = config_.serial;
  // Short reports on one collection, long reports on another, under one parent: the
  // library's combiner puts them back together.
  d.collections = {vendorCollection(0xFF00, 1, kShortId, kShortLength),
                   vendorCollection(0xFF00, 2, kLongId, kLongLength)};
  return d;
}

void SimulatedMouse::onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) {
  std::lock_guard<std::mutex> lock(m_);
  host_ = std::move(host);
  plugId_ = plugId;
}

void SimulatedMouse::onUnplugged(uint64_t plugId) {
  std::lock_guard<std::mutex> lock(m_);
  // An unplug for an older plug is ignored, so a late one cannot reset a mouse that has already
  // been plugged in again.
  if (plugId != plugId_) return;
  plugId_ = 0;
  powerCycle();
}

// Losing power ends everything volatile; the next start decides the mode.
void SimulatedMouse::powerCycle() {
  // Staged firmware versions take effect only here, at power loss.
  bool updated = stagedMain_ || stagedSecond_;
  if (stagedMain_) main_ = *stagedMain_;
  if (stagedSecond_) second_ = *stagedSecond_;
  stagedMain_.reset();
  stagedSecond_.reset();
  if (updated) {
    // New firmware starts from factory settings.
    std::fill(profiles_.begin(), profiles_.end(), 0xFF);
    for (auto& led : leds_) led.nvConfig = config_.factoryLedNv;
    activeProfile_ = 1;
    resolutionIndex_ = 0;
    onboardMode_ = 1;
  }
  // The next start is in the bootloader if DFU entry was asked for or a started transfer never
  // completed. A transfer whose CRC matched has cleared its pending flag, so the mouse comes back
  // in normal mode.
  bootloader_ = enterDfuRequested_ || pendingMain_ || pendingSecond_;
  enterDfuRequested_ = false;
  // This volatile state is cleared on every power loss, whether or not the firmware was updated.
  cookie_ = 0;
  swControl_ = 0;
  transfer_.reset();
  write_ = {};
}

void SimulatedMouse::onOutputReport(uint64_t plugId, size_t, std::vector<uint8_t> report) {
  {
    std::lock_guard<std::mutex> lock(m_);
    enqueue(dueAfterLatency(),
            [this, plugId, report = std::move(report)] { handleCommand(plugId, report); });
  }
  // Woken after the mutex is free, so that the worker does not wake only to wait for it.
  cv_.notify_all();
}

platform::Clock::time_point SimulatedMouse::dueAfterLatency() const {
  const auto now = platform::clock().now();
  // A fixed latency is added to now. kNextFrame instead rounds up to the next multiple of kFrame
  // since the clock's epoch: with a 1 ms frame, 3.4 ms becomes 4 ms, and exactly 4 ms becomes 5
  // ms.
  if (faults_.latency != MouseFaults::kNextFrame) return now + faults_.latency;
  const auto frame = std::chrono::duration_cast<platform::Clock::duration>(MouseFaults::kFrame);
  return platform::Clock::time_point((now.time_since_epoch() / frame + 1) * frame);
}

void SimulatedMouse::enqueue(platform::Clock::time_point due, std::function<void()> run) {
  // Called with m_ held, since it takes no lock itself. seq_ grows with each action, so actions
  // with equal due times run in the order they were enqueued.
  actions_.push_back({due, seq_++, std::move(run)});
}

void SimulatedMouse::schedule(std::chrono::nanoseconds after, std::function<void()> run) {
  enqueue(platform::clock().now() + after, std::move(run));
  // The worker is woken so it re-checks the earliest due time, which this action may have moved
  // earlier.
  cv_.notify_all();
}

void SimulatedMouse::scheduleAfterLatency(std::function<void()> run) {
  enqueue(dueAfterLatency(), std::move(run));
  cv_.notify_all();
}

void SimulatedMouse::workerLoop() {
  // A local reference to the flag keeps it readable after an action has destroyed this object.
  std::shared_ptr<bool> alive = alive_;
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    if (stop_) return;
    if (actions_.empty()) {
      cv_.wait(lock, [&] { return stop_ || !actions_.empty(); });
      continue;
    }
    // Picks the earliest due action, breaking ties by seq.
    auto next =
        std::min_element(actions_.begin(), actions_.end(), [](const Action& a, const Action& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
    auto due = next->due;
    uint64_t seq = next->seq;
    // Until the action is due, the worker sleeps; a change in the queue size wakes it early, since
    // a new action may be due sooner.
    if (platform::clock().now() < due) {
      size_t count = actions_.size();
      platform::clock().waitUntil(lock, cv_, due,
                                  [&] { return stop_ || actions_.size() != count; });
      continue;
    }
    auto it = std::find_if(actions_.begin(), actions_.end(),
                           [&](const Action& a) { return a.seq == seq; });
    std::function<void()> run = std::move(it->run);
    actions_.erase(it);
    // The action runs without the lock, because handleCommand, emit and the scheduled unplugs take
    // m_ themselves.
    lock.unlock();
    run();
    // The finished action's captures are destroyed before alive is checked and before the lock is
    // taken again.
    run = nullptr;
    // If the destructor ran during the action, alive is false and the loop ends without touching
    // any member.
    if (!*alive) return;
    lock.lock();
  }
}

void SimulatedMouse::handleCommand(uint64_t plugId, Report cmd) {
  std::vector<Report> out;
  bool drop = false, duplicate = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(m_);
    // Commands queued for an earlier plug, or arriving while unplugged, are dropped without an
    // answer and without being counted.
    if (plugId != plugId_ || plugId == 0) return;  // sent to a plug that is gone
    out = answer(cmd);
    if (out.empty()) return;
    // k numbers the answered commands since setFaults. Each fault matches one number, so
    // dropAnswer 3 drops only the third answer.
    int k = ++answers_;
    drop = faults_.dropAnswer == k;
    duplicate = faults_.duplicateAnswer == k;
    if (faults_.delayAnswer == k) delay = faults_.delay;
    if (faults_.corruptAnswer == k) {
      // Only the first frame is changed, and only the bytes after its 4-byte header are inverted.
      for (size_t i = 4; i < out.front().size(); ++i) out.front()[i] ^= 0xFF;
    }
    if (faults_.shortAnswer == k) {
      // The first frame is cut to the short length and relabelled as a short report.
      out.front().resize(kShortLength);
      out.front()[0] = kShortId;
    }
    // A delayed answer is sent by a later action from the copies. A dropped answer is never
    // delayed, so drop wins over delay.
    if (delay.count() > 0 && !drop) {
      auto copies = out;
      schedule(delay, [this, plugId, copies, duplicate] {
        for (const auto& r : copies) emit(plugId, r, true);
        if (duplicate) emit(plugId, copies.front(), true);
      });
      return;
    }
  }
  // Answers are sent after the lock is released, because emit takes m_.
  if (drop) return;
  for (const auto& r : out) emit(plugId, r, true);
  if (duplicate) emit(plugId, out.front(), true);
}

void SimulatedMouse::emit(uint64_t plugId, Report report, bool) {
  std::shared_ptr<DeviceHost> host;
  bool unplug = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (plugId != plugId_ || plugId == 0) return;
    host = host_.lock();
    if (!host) return;
    ++reportsSent_;
    // With unplugAfterReports at N, the host is told to unplug right after the Nth report since
    // setFaults; notifications count too, and 0 turns this off.
    unplug = faults_.unplugAfterReports > 0 && reportsSent_ == faults_.unplugAfterReports;
  }
  // The host is called without m_ held.
  host->sendInput(plugId, std::move(report));
  if (unplug) host->unplug(plugId);
}

// Called from command handlers, which run under handleCommand's or onRadioRequest's lock, so
// plugId_ is read here without locking.
void SimulatedMouse::leaveAndReturn(bool comeBack) {
  uint64_t plug = plugId_;
  schedule(config_.leaveDelay, [this, plug] {
    std::shared_ptr<DeviceHost> host;
    {
      std::lock_guard<std::mutex> lock(m_);
      host = host_.lock();
    }
    if (host) host->unplug(plug);
  });
  if (!comeBack) return;
  // The mouse reappears after leaveDelay plus reappearDelay, and only if it is still unplugged.
  // Plugging needs a shared owner taken through weak_from_this, so nothing is plugged if none
  // remains.
  schedule(config_.leaveDelay + config_.reappearDelay, [this] {
    std::shared_ptr<DeviceHost> host;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (plugId_ != 0) return;  // somebody plugged us in already
      host = host_.lock();
    }
    auto self = weak_from_this().lock();
    if (host && self) host->plug(self);
  });
}

}  // namespace sim
