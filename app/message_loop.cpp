/*
 * Runs the dialog's messages and timers on one thread and keeps the state of its controls for a
 * frontend to read. Tasks posted from any thread enter a mutex-guarded queue and wake the waiting
 * thread through the condition variable. Run() repeats RunReady(), the idle observer and
 * WaitForWork() until EndDialog() or Quit() sets the finished flag. ManualLoop replaces the clock
 * with a virtual one.
 */
#include "app/message_loop.h"

#include <algorithm>
#include <chrono>

#include "app/dialog_ids.h"

namespace app {
namespace {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Controls the dialog template shows at first; the others start hidden.
bool InitiallyVisible(int id) {
  return id != kIdcProgress && id != kIdcCountdown && id != kIdcClose && id != kIdcStart;
}

}  // namespace

MessageLoop::MessageLoop(NowFn now) : now_(std::move(now)) {
  if (!now_) now_ = SteadyNowMs;
}

MessageLoop::~MessageLoop() = default;

void MessageLoop::PostTask(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void MessageLoop::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // The handler is read when the task runs, so a message queued before SetHandler still reaches
  // it; without a handler it is dropped.
  PostTask([this, message, wParam, lParam] {
    if (handler_ != nullptr) handler_->OnMessage(message, wParam, lParam);
  });
}

bool MessageLoop::RunOneMessage() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs after the lock is released, so the task may post further tasks without deadlocking.
  task();
  return true;
}

bool MessageLoop::RunOneTimer() {
  const int64_t now = now_();
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // Picks the due timer that fell due earliest; strict < keeps the lowest id on ties. Example:
    // at 120, with timer 1 due at 100 and timer 2 due at 90, timer 2 fires.
    if (it->second.due <= now && (next == timers_.end() || it->second.due < next->second.due)) {
      next = it;
    }
  }
  if (next == timers_.end()) return false;
  const uint32_t id = next->first;
  // Like a system timer: the next tick is counted from now, and the handler may kill it.
  next->second.due = now + next->second.period;
  if (handler_ != nullptr) handler_->OnTimer(id);
  return true;
}

size_t MessageLoop::RunReady() {
  size_t ran = 0;
  while (!finished_) {
    // Messages go first: a timer runs only when the queue is empty, and after each timer the queue
    // is checked again.
    if (RunOneMessage()) {
      ++ran;
    } else if (RunOneTimer()) {
      ++ran;
    } else {
      break;
    }
  }
  return ran;
}

bool MessageLoop::HasQueued() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

std::optional<int64_t> MessageLoop::NextTimerDue() const {
  std::optional<int64_t> due;
  for (const auto& [id, timer] : timers_) {
    if (!due || timer.due < *due) due = timer.due;
  }
  return due;
}

void MessageLoop::WaitForWork(int64_t maxWaitMs) {
  int64_t wait = maxWaitMs;
  // An overdue timer gives a wait of 0; with a maximum of 1000 and a timer due in 250 ms, the wait
  // is 250.
  if (auto due = NextTimerDue()) wait = std::min(wait, std::max<int64_t>(0, *due - now_()));
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return !queue_.empty(); });
}

int MessageLoop::Run() {
  while (!finished_) {
    RunReady();
    if (finished_) break;
    if (idle_) {
      idle_();
      // The observer may have posted or set a timer that is due now.
      if (finished_) break;
      if (HasQueued()) continue;
    }
    WaitForWork(1000);
  }
  return result_;
}

void MessageLoop::SetTimer(uint32_t id, uint32_t periodMs) {
  // Setting an existing id replaces that timer and restarts its period from now.
  timers_[id] = Timer{now_() + periodMs, periodMs};
}

void MessageLoop::KillTimer(uint32_t id) {
  timers_.erase(id);
}

void MessageLoop::Changed(int id) {
  if (observer_) observer_(id);
}

void MessageLoop::SetCaption(const std::string& text) {
  caption_ = text;
}

void MessageLoop::SetControlText(int id, const std::string& text) {
  texts_[id] = text;
  Changed(id);
}

void MessageLoop::AddListLine(int id, const std::string& text) {
  lists_[id].push_back(text);
  Changed(id);
}

void MessageLoop::ShowControl(int id, bool show) {
  // An unchanged visibility does not call the observer, so a repeated show draws nothing.
  if (visible(id) == show) return;
  visible_[id] = show;
  Changed(id);
}

std::string MessageLoop::text(int id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string() : it->second;
}

bool MessageLoop::visible(int id) const {
  auto it = visible_.find(id);
  return it == visible_.end() ? InitiallyVisible(id) : it->second;
}

const std::vector<std::string>& MessageLoop::listLines(int id) const {
  // A static empty list, so the returned reference stays valid for ids that have no lines.
  static const std::vector<std::string> kNone;
  auto it = lists_.find(id);
  return it == lists_.end() ? kNone : it->second;
}

void MessageLoop::SetProgressRange(int low, int high) {
  progressLow_ = low;
  progressHigh_ = high;
  if (progressPos_ < low) progressPos_ = low;
  if (progressPos_ > high) progressPos_ = high;
  Changed(kIdcProgress);
}

void MessageLoop::SetProgressPos(int pos) {
  // A progress bar clamps its position to its range.
  progressPos_ = std::max(progressLow_, std::min(pos, progressHigh_));
  Changed(kIdcProgress);
}

void MessageLoop::EndDialog(int result) {
  // Does not interrupt the running task; Run() and RunReady() stop at their next check of the
  // flag.
  finished_ = true;
  result_ = result;
  cv_.notify_all();
}

void MessageLoop::Quit(int exitCode) {
  quit_ = true;
  EndDialog(exitCode);
}

// Example: a 1000 ms timer set at 0 and Advance(2500) fire at 1000 and at 2000, with the clock
// moved to each time. The clock is then left at 2500, with the timer due at 3000.
void ManualLoop::Advance(int64_t ms) {
  const int64_t target = virtualNow_ + ms;
  RunReady();
  while (!finished()) {
    auto due = NextTimerDue();
    if (!due || *due > target) break;
    if (*due > virtualNow_) virtualNow_ = *due;
    RunReady();
  }
  virtualNow_ = target;
  RunReady();
}

}  // namespace app
