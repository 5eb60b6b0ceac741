// How tests wait for something another thread does: on a condition of shared state that
// the other side changes and announces (Watched), or, where nothing announces the change,
// on a predicate checked again and again until a real-time deadline. Either way the wait
// ends as soon as the condition holds; the deadline only bounds a wait that fails.
//
// A test that waits for something NOT to happen waits instead for a later event that can
// only come after it (an answer, a marker report, a drained queue), or moves the virtual
// clock (platform/clock.h) and waits until every thread waiting on it has seen the new
// time (VirtualClock::waitersCaughtUp).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread_id.h"

namespace arvex_test {

// How long a test waits for something that should happen at once. Generous: a machine
// shared with other builds may stall a thread for a long time, and only a failing wait
// ever lasts this long.
inline constexpr std::chrono::milliseconds kPatience{10000};

// Waits until `done()` holds, running `between()` before each look (to drain a run-loop
// queue on this thread, for example). False when the deadline passed first.
inline bool waitUntil(const std::function<bool()>& done, const std::function<void()>& between,
                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto nap = std::chrono::microseconds(20);
  for (;;) {
    if (between) between();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short at first, so that a quick change is seen quickly; longer while nothing
    // happens, so that a long wait leaves the cores to the threads it waits for.
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(2000));
  }
}

inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  return waitUntil(done, nullptr, limit);
}

// The calling thread's id as the system knows it, for threadBlocked().
inline pid_t currentThreadId() {
  return static_cast<pid_t>(platform::currentThreadId());
}

#ifdef _WIN32
// Windows shows no thread's state to a test; a test that acts once a thread waits acts once
// it runs, and must pass also when it acts before the wait begins.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = kPatience) {
  return waitUntil([&] { return tid.load() != 0; }, limit);
}
#else
// Whether thread `tid` of this process sleeps in the kernel now: it is blocked in a wait.
inline bool threadBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');  // the name may hold anything but ends before this
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Waits until the thread whose id lands in `tid` (0 until it runs) is blocked: for a test
// that must act while another thread waits, not before it waits.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = kPatience) {
  return waitUntil([&] { return tid.load() != 0 && threadBlocked(tid.load()); }, limit);
}
#endif

// A value that other threads change and a test waits on, without polling.
template <class T>
class Watched {
 public:
  Watched() = default;
  explicit Watched(T initial) : value_(std::move(initial)) {}

  // Changes the value under the lock and wakes the waiters. The waking is done under the
  // lock too: a waiter that returns may destroy this object at once, and must not find the
  // changing thread still inside it.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
    cv_.notify_all();
  }
  void set(T value) {
    update([&](T& v) { v = std::move(value); });
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Waits until `holds(value)`; false when the deadline passed first.
  template <class P>
  bool waitFor(P&& holds, std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return holds(value_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  T value_{};
};

}  // namespace arvex_test
