// Time for everything that waits or measures: the steady clock in the product, a virtual
// clock that tests move by hand so that no test sleeps through a real time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `done()` is true or the clock
  // reaches `deadline`. Returns done(). Whoever makes done() true notifies `cv` under the
  // mutex of `lock`, as with any condition variable.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& done) = 0;

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
               const std::function<bool()>& done) {
    return waitUntil(lock, cv, now() + d, done);
  }

  // Milliseconds since an arbitrary start, wrapping at 2^32 like a tick counter.
  uint32_t tickCount() const;
};

// The process's clock: the steady clock unless a test installed another.
Clock& clock();
// Installs a clock for the process (nullptr restores the steady clock). Tests only; call
// it while no other thread uses the clock.
void setClockForTesting(Clock* c);

class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& done) override;
};

// A clock that stands still until advance() moves it; waiters whose deadline is passed
// wake up then. advance() must not be called while holding the mutex of a waiter.
class VirtualClock final : public Clock {
 public:
  VirtualClock();
  explicit VirtualClock(time_point start);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  time_point now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& done) override;

  void advance(duration d);
  // Number of threads inside waitUntil right now (lets a test wait until a worker sleeps).
  int waiters() const;
  // Whether every thread inside waitUntil has looked at the clock since it last moved: each
  // has either gone back to waiting, its deadline still ahead, or left. A test that moved
  // the clock short of a deadline waits for this to know that nothing fired.
  bool waitersCaughtUp() const;

 private:
  struct State;
  State* state_;
};

}  // namespace platform
