/*
 * Runs one worker thread that hands queued removal paths and due periodic timers to the handler's
 * callbacks, always calling a callback with the mutex released. Create starts the thread once;
 * Destroy stops it, joins it (or detaches it when called from the thread itself) and drops
 * whatever is still pending. Removals are handled before timers, and between them the thread
 * sleeps on the condition variable until a removal, a stop or a newly set timer arrives, or until
 * the earliest due time on the clock seam.
 */
#include "engine/notification_window.h"

#include <algorithm>

namespace engine {

NotificationWindow::~NotificationWindow() {
  Destroy();
}

bool NotificationWindow::Create(Handler handler) {
  std::lock_guard lock(mutex_);
  if (created_) return true;
  handler_ = std::move(handler);
  stop_ = false;
  created_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void NotificationWindow::Destroy() {
  {
    std::lock_guard lock(mutex_);
    if (!created_) return;
    created_ = false;
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    // Joining from the worker thread itself would deadlock, so a Destroy made inside a callback
    // detaches instead.
    if (OnWindowThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  std::lock_guard lock(mutex_);
  removals_.clear();
  timers_.clear();
}

void NotificationWindow::PostHandleRemoved(std::string path) {
  std::lock_guard lock(mutex_);
  if (!created_) return;
  removals_.push_back(std::move(path));
  cv_.notify_all();
}

bool NotificationWindow::SetTimer(uint64_t id, std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  if (!created_) return false;
  timers_[id] = Timer{period, platform::clock().now() + period};
  // Bumping changes_ wakes a waiting thread so it recomputes the earliest due time; KillTimer does
  // not, so the thread may still wake at a killed timer's time and find nothing due.
  ++changes_;
  cv_.notify_all();
  return true;
}

void NotificationWindow::KillTimer(uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool NotificationWindow::HasTimer(uint64_t id) const {
  std::lock_guard lock(mutex_);
  return timers_.count(id) != 0;
}

void NotificationWindow::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (!removals_.empty()) {
      std::string path = std::move(removals_.front());
      removals_.pop_front();
      lock.unlock();
      if (handler_.onHandleRemoved) handler_.onHandleRemoved(path);
      lock.lock();
      continue;
    }
    const auto now = platform::clock().now();
    auto next = platform::Clock::time_point::max();
    uint64_t dueId = 0;
    bool due = false;
    // At most one timer fires per pass, the lowest id that is due; its next due time counts from
    // now, so a late timer fires once rather than catching up.
    for (auto& [id, t] : timers_) {
      if (t.due <= now) {
        dueId = id;
        due = true;
        t.due = now + t.period;
        break;
      }
      next = std::min(next, t.due);
    }
    if (due) {
      lock.unlock();
      if (handler_.onTimer) handler_.onTimer(dueId);
      lock.lock();
      continue;
    }
    // The count seen before sleeping lets the wait tell a newly set timer from a spurious wake.
    const uint64_t seen = changes_;
    auto wake = [&] { return stop_ || !removals_.empty() || changes_ != seen; };
    if (timers_.empty()) {
      cv_.wait(lock, wake);
    } else {
      platform::clock().waitUntil(lock, cv_, next, wake);
    }
  }
}

}  // namespace engine
