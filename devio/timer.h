// The library's timer: each run counts down on a thread of its own, on the process clock
// (platform::clock()), and produces ITimer::TimerEvent ("Timer::TimerEvent::onTimerEvent")
// to its subscribers. Owners subscribe with Delivery::RunLoop; an immediate subscriber runs
// on the countdown thread and must not start or stop this timer from its handler.
//
// start, stop and kick may be called from any thread. Once stop() or the destructor
// returns, the timer produces nothing more, and the destructor also discards the events it
// already queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "devio/itimer.h"
#include "devio/producer.h"
#include "platform/clock.h"

namespace devio {

class Timer : public ITimer,
              public Producer<ITimer::TimerEvent>,
              public std::enable_shared_from_this<Timer> {
 public:
  explicit Timer(int id) : id(id) {}
  ~Timer() override;

  bool kick(int ms) override;
  bool start(int ms) override;
  bool stop() override;

  int timer_id() const { return id; }
  // Whether the current countdown has passed half its duration.
  bool half_time_passed() const { return half_elapsed.load(); }
  // Whether a countdown thread exists (running, or expired and not yet joined).
  bool running() const;
  // Whether a countdown is under way: started, and neither expired nor stopped. An event
  // it produces is already queued when this turns false.
  bool counting() const { return counting_.load(); }

 private:
  void start_locked(int ms);
  void stop_locked();
  void countdown(platform::Clock::time_point half, platform::Clock::time_point end);

  const int id;
  mutable std::mutex control_;  // serialises start, stop and kick; guards `thread`
  std::thread thread;
  bool stop_requested = false;  // guarded by `mutex`
  std::atomic<bool> half_elapsed{false};
  std::atomic<bool> counting_{false};
  std::mutex mutex;
  std::condition_variable cv;
};

}  // namespace devio
