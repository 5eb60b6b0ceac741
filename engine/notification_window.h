// The engine's notification thread: it receives collection removals (from hot-plug and from
// the channels' readers) and runs timers, so that deletions and scan retries happen on one
// thread of the engine's own. Timers run on the clock seam.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace engine {

class NotificationWindow {
 public:
  struct Handler {
    std::function<void(const std::string& path)> onHandleRemoved;
    std::function<void(uint64_t id)> onTimer;
  };

  NotificationWindow() = default;
  ~NotificationWindow();  // Destroy()
  NotificationWindow(const NotificationWindow&) = delete;
  NotificationWindow& operator=(const NotificationWindow&) = delete;

  bool Create(Handler handler);
  // Ends the thread; messages and timers not yet handled are dropped.
  void Destroy();

  void PostHandleRemoved(std::string path);
  // A periodic timer: it fires every `period` until killed. Setting an existing id
  // restarts it.
  bool SetTimer(uint64_t id, std::chrono::milliseconds period);
  void KillTimer(uint64_t id);
  bool HasTimer(uint64_t id) const;

  bool OnWindowThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    std::chrono::milliseconds period;
    platform::Clock::time_point due;
  };
  void Run();

  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool created_ = false;
  std::deque<std::string> removals_;
  std::map<uint64_t, Timer> timers_;
  uint64_t changes_ = 0;  // timers set since the thread last looked
  std::thread thread_;
};

}  // namespace engine
