// The run-loop queue as producers see it: the process-wide queue that the application
// drains on its own thread. The device manager installs itself here when it is created.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace devio {

class IRunLoop {
 public:
  virtual ~IRunLoop() = default;
  // Queues `call`; key is the subscriber, key2 the identity of the producer's run-loop set.
  virtual void enqueue_event_for_runloop(std::function<void()> call, const void* key,
                                         const void* key2, std::string name) = 0;
  // Runs at most one queued call on the calling thread.
  virtual void call_event_from_runloop() = 0;
  // Discards queued calls whose key and key2 match; a null word matches any value, so
  // (key, nullptr) drops a subscriber's calls, (nullptr, key2) a producer's, and two nulls
  // empty the queue.
  virtual void remove_runloop_events(const void* key, const void* key2) = 0;
};

// The installed queue (empty before one is installed).
std::shared_ptr<IRunLoop> runloop();
void set_runloop(std::shared_ptr<IRunLoop> queue);

// Logs that a run-loop call was dropped because no queue is installed.
void log_call_without_runloop(const std::string& name);

}  // namespace devio
