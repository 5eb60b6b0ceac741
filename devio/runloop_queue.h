// The run-loop queue: calls for run-loop subscribers wait here until the application's
// thread runs them one at a time. For every queued call the queue produces RunLoopEvent on
// the queuing thread; the application's immediate handler only posts itself a message and
// answers each with call_event_from_runloop(). The device manager derives from this class.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "devio/idevice_manager.h"
#include "devio/producer.h"
#include "devio/runloop.h"

namespace devio {

class RunLoopQueue : public IRunLoop, public Producer<IDeviceManager::RunLoopEvent> {
 public:
  RunLoopQueue() = default;
  ~RunLoopQueue() override;

  void enqueue_event_for_runloop(std::function<void()> call, const void* key, const void* key2,
                                 std::string name) override;
  void call_event_from_runloop() override;
  void remove_runloop_events(const void* key, const void* key2) override;

  // From now on queued calls are dropped (the manager is going away).
  void shut_down_runloop() { shutting_down_.store(true); }

  size_t queued_events() const;
  int triggers_in_flight() const;

 protected:
  // A subscriber that comes after calls were queued gets one RunLoopEvent per queued call.
  void on_subscription_added(IDeviceManager::RunLoopEvent* s, bool immediate) override;

 private:
  struct Entry {
    std::function<void()> call;
    const void* key;
    const void* key2;
    std::string name;
  };

  void produce_runloop_event();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  int triggers_in_flight_ = 0;
  std::atomic<bool> shutting_down_{false};
};

}  // namespace devio
