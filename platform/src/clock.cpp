#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace platform {

uint32_t Clock::tickCount() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch());
  // Conversion to an unsigned type is modular, which is exactly the tick counter's wrap.
  return static_cast<uint32_t>(ms.count());
}

namespace {

SteadyClock& steadyClock() {
  static SteadyClock c;
  return c;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : steadyClock();
}

void setClockForTesting(Clock* c) {
  installed.store(c, std::memory_order_release);
}

Clock::time_point SteadyClock::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

bool SteadyClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline, const std::function<bool()>& done) {
  return cv.wait_until(lock, deadline, done);
}

// Lock order: a waiter's own mutex may be held while taking the clock's mutex, never the other
// way round. advance() therefore publishes the new time and picks its waiters under the clock's
// mutex, then releases it before taking each waiter's mutex to notify. A waiter that leaves
// waits (with its own mutex released) until no advance() is still about to touch it.
struct VirtualClock::State {
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    int pendingNotifies = 0;
    time_point seen{};  // the time it saw when it last looked
  };

  mutable std::mutex mutex;
  std::condition_variable notified;  // a pendingNotifies count dropped
  time_point now{};
  std::vector<Waiter*> waiters;
};

VirtualClock::VirtualClock() : state_(new State) {}

VirtualClock::VirtualClock(time_point start) : state_(new State) {
  state_->now = start;
}

VirtualClock::~VirtualClock() {
  delete state_;
}

Clock::time_point VirtualClock::now() const {
  std::lock_guard g(state_->mutex);
  return state_->now;
}

int VirtualClock::waiters() const {
  std::lock_guard g(state_->mutex);
  return static_cast<int>(state_->waiters.size());
}

bool VirtualClock::waitersCaughtUp() const {
  std::lock_guard g(state_->mutex);
  return std::all_of(state_->waiters.begin(), state_->waiters.end(),
                     [&](const State::Waiter* w) { return w->seen == state_->now; });
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline, const std::function<bool()>& done) {
  State& s = *state_;
  State::Waiter self{lock.mutex(), &cv};
  {
    std::lock_guard g(s.mutex);
    s.waiters.push_back(&self);
  }
  // Registered before the first look at the time: an advance() either happened before that
  // look (and is seen) or will notify us once our mutex is free, i.e. once we are waiting.
  for (;;) {
    const bool finished = done();
    {
      std::lock_guard g(s.mutex);
      self.seen = s.now;
      if (finished || s.now >= deadline) break;
    }
    cv.wait(lock);
  }
  lock.unlock();
  {
    std::unique_lock g(s.mutex);
    s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &self));
    s.notified.wait(g, [&] { return self.pendingNotifies == 0; });
  }
  lock.lock();
  return done();
}

void VirtualClock::advance(duration d) {
  State& s = *state_;
  std::vector<State::Waiter*> toWake;
  {
    std::lock_guard g(s.mutex);
    s.now += d;
    toWake = s.waiters;
    for (State::Waiter* w : toWake) ++w->pendingNotifies;
  }
  for (State::Waiter* w : toWake) {
    {
      std::lock_guard wg(*w->mutex);
      w->cv->notify_all();
    }
    std::lock_guard g(s.mutex);
    --w->pendingNotifies;
  }
  std::lock_guard g(s.mutex);
  s.notified.notify_all();
}

}  // namespace platform
