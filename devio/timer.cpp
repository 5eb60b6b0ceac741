/*
 * Runs each countdown on its own thread. The thread wakes at the halfway mark to set half_elapsed,
 * and at the end produces the timer event unless a stop was requested. start, stop and kick
 * serialise on control_, and each joins the old thread before any new one starts.
 */
#include "devio/timer.h"

#include <chrono>

#include "devio/devio_log.h"

namespace devio {

Timer::~Timer() {
  std::lock_guard control(control_);
  stop_locked();
}

bool Timer::running() const {
  std::lock_guard control(control_);
  return thread.joinable();
}

bool Timer::kick(int ms) {
  std::lock_guard control(control_);
  // A kick in a run's first half is ignored: after start(1000), a kick at 300 ms returns false,
  // while a kick at 600 ms restarts the full 1000 ms.
  if (thread.joinable() && !half_elapsed.load()) return false;
  start_locked(ms);
  return true;
}

bool Timer::start(int ms) {
  std::lock_guard control(control_);
  start_locked(ms);
  return true;
}

bool Timer::stop() {
  std::lock_guard control(control_);
  stop_locked();
  return true;
}

void Timer::start_locked(int ms) {
  stop_locked();
  half_elapsed.store(false);
  counting_.store(true);
  {
    std::lock_guard lock(mutex);
    stop_requested = false;
  }
  // Odd durations lose a millisecond: 1001 gives a half of 500 and an end at 1000. Zero or a
  // negative duration expires at once.
  const auto half = std::chrono::milliseconds(ms > 0 ? ms / 2 : 0);
  // Both deadlines count from the start, so a late first wake-up does not stretch the run.
  const auto begin = platform::clock().now();
  thread = std::thread([this, begin, half] { countdown(begin + half, begin + 2 * half); });
}

void Timer::stop_locked() {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(mutex);
    stop_requested = true;
  }
  cv.notify_all();
  thread.join();
  thread = std::thread();
  counting_.store(false);
}

void Timer::countdown(platform::Clock::time_point half, platform::Clock::time_point end) {
  std::unique_lock lock(mutex);
  auto stopped = [this] { return stop_requested; };
  platform::clock().waitUntil(lock, cv, half, stopped);
  half_elapsed.store(true);
  if (stop_requested) return;
  if (platform::clock().waitUntil(lock, cv, end, stopped)) return;
  DEVIO_LOG(devio_log(), kLogVerbose, "Timer %d expired", id);
  produce([timer_id = id](ITimer::TimerEvent* s) { s->onTimerEvent(timer_id); },
          "Timer::TimerEvent::onTimerEvent");
  counting_.store(false);
}

}  // namespace devio
