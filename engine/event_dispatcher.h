// Hands every event of the engine to the host's callback, one at a time, and logs it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/rova_api.h"

namespace engine {

class Engine;

// Events are handed over one at a time and in the order they were sent, yet no thread holds
// a lock while the host's callback runs: a thread that finds another one delivering queues
// its event and goes on, and the delivering thread hands it over after its own. So an engine
// thread never waits for a callback running on another thread, and whatever the host does
// from its callback (start a job, ask a receiver something) cannot block the engine.
class EventDispatcher {
 public:
  explicit EventDispatcher(Engine& engine) : engine_(engine) {}

  void SetCallback(ROVA_EVENT_CALLBACK callback, void* context);
  // No event reaches the host after this returns: events not yet handed over are dropped,
  // and a callback running on another thread is waited for.
  void ClearCallback();

  // Logs the event and hands it to the callback: on this thread, or, when another thread is
  // delivering (or this one is inside the callback), after that delivery. Without a callback
  // the event is dropped.
  void Send(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param);

  // True on a thread that is running the host's callback: such a caller must never wait for
  // another engine thread.
  static bool InCallback();

 private:
  struct Pending {
    ROVA_HANDLE handle;
    ROVA_EVENT event;
    uint32_t param;
  };
  void LogEvent(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param);

  Engine& engine_;
  std::mutex mutex_;  // never held while the callback runs
  std::condition_variable idle_;
  ROVA_EVENT_CALLBACK callback_ = nullptr;  // guarded by mutex_
  void* context_ = nullptr;                 // guarded by mutex_
  std::deque<Pending> queue_;               // guarded by mutex_
  bool delivering_ = false;                 // guarded by mutex_
  std::thread::id deliverer_;               // guarded by mutex_
};

}  // namespace engine
