// Hands every event of the engine to the host's callback, one at a time, and logs it.
#pragma once

#include <mutex>

#include "engine/rova_api.h"

namespace engine {

class Engine;

class EventDispatcher {
 public:
  explicit EventDispatcher(Engine& engine) : engine_(engine) {}

  void SetCallback(ROVA_EVENT_CALLBACK callback, void* context);
  // No event reaches the host after this returns (one being delivered is waited for).
  void ClearCallback();

  // Logs the event and calls the callback on this thread, under the dispatcher's lock.
  // Without a callback the event is dropped.
  void Send(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param);

 private:
  void LogEvent(ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param);

  Engine& engine_;
  std::recursive_mutex mutex_;  // a callback may trigger another event on its own thread
  ROVA_EVENT_CALLBACK callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace engine
