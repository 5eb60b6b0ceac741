/*
 * Holds calls for run-loop subscribers in a first-in, first-out deque and signals each one with a
 * RunLoopEvent produced to this object's own subscribers. The application answers each signal with
 * call_event_from_runloop(), which runs the oldest call on its own thread. mutex_ guards entries_
 * and triggers_in_flight_, and every produce happens after that mutex is released. Calls can be
 * dropped in bulk by key or key2, and once shut_down_runloop() has been called nothing new is
 * queued.
 */
#include "devio/runloop_queue.h"

#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("DeviceManager");

}  // namespace

RunLoopQueue::~RunLoopQueue() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void RunLoopQueue::produce_runloop_event() {
  produce([](IDeviceManager::RunLoopEvent* s) { s->onRunLoopEvent(); },
          "DeviceManager::RunLoopEvent::onRunLoopEvent");
}

void RunLoopQueue::enqueue_event_for_runloop(std::function<void()> call, const void* key,
                                             const void* key2, std::string name) {
  // After shut_down_runloop() the call is dropped without being queued or signalled.
  if (shutting_down_.load()) return;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(call), key, key2, std::move(name)});
    ++triggers_in_flight_;
  }
  // Produced after the lock is released, so a handler that calls back into the queue does not
  // block on the non-recursive mutex_.
  produce_runloop_event();
}

void RunLoopQueue::call_event_from_runloop() {
  Entry entry;
  bool more;
  {
    std::lock_guard lock(mutex_);
    // Each call answers one trigger. When entries remain after the pop, one more trigger is
    // counted and produced, so the next entry runs too. A call on an empty queue only lowers the
    // count and returns.
    --triggers_in_flight_;
    DEVIO_LOG(g_log, kLogVerbose,
              "DeviceManager::call_event_from_runloop now %d triggers are in-flight",
              triggers_in_flight_);
    if (entries_.empty()) return;
    entry = std::move(entries_.front());
    entries_.pop_front();
    more = !entries_.empty();
    if (more) ++triggers_in_flight_;
  }
  if (more) produce_runloop_event();
  // The GUI thread's message handler must never see an exception from here.
  if (!entry.call) {
    DEVIO_LOG(g_log, kLogError, "DeviceManager::call_event_from_runloop skipping empty call %s",
              entry.name.c_str());
    return;
  }
  // The entry was moved out under the lock, so the call runs unlocked and may itself enqueue or
  // remove entries.
  entry.call();
}

void RunLoopQueue::remove_runloop_events(const void* key, const void* key2) {
  std::lock_guard lock(mutex_);
  // Two nulls match every entry, so the whole deque is cleared after each name is logged.
  if (key == nullptr && key2 == nullptr) {
    DEVIO_LOG(g_log, kLogDebug, "DeviceManager::remove_runloop_events discarding all: %d events",
              static_cast<int>(entries_.size()));
    for (const Entry& e : entries_) {
      DEVIO_LOG(g_log, kLogDebug, "DeviceManager::remove_runloop_events discarding all: %s",
                e.name.c_str());
    }
    entries_.clear();
    return;
  }
  std::erase_if(entries_, [&](const Entry& e) {
    const bool match = (key == nullptr || e.key == key) && (key2 == nullptr || e.key2 == key2);
    if (match) {
      DEVIO_LOG(g_log, kLogDebug, "DeviceManager::remove_runloop_events discarding %s",
                e.name.c_str());
    }
    return match;
  });
}

size_t RunLoopQueue::queued_events() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

int RunLoopQueue::triggers_in_flight() const {
  std::lock_guard lock(mutex_);
  return triggers_in_flight_;
}

void RunLoopQueue::on_subscription_added(IDeviceManager::RunLoopEvent*, bool immediate) {
  DEVIO_LOG(g_log, kLogDebug,
            "DeviceManager::on_subscription_added(IDeviceManager::RunLoopEvent, delivery=%d)",
            immediate ? 1 : 0);
  size_t pending;
  {
    std::lock_guard lock(mutex_);
    pending = entries_.size();
  }
  if (pending == 0) return;
  DEVIO_LOG(g_log, kLogWarning,
            "Subscribed to run loop after %d events are already in the queue... delivering "
            "events now",
            static_cast<int>(pending));
  // One trigger per entry already waiting. These triggers are not added to triggers_in_flight_.
  for (size_t i = 0; i < pending; ++i) produce_runloop_event();
  DEVIO_LOG(g_log, kLogWarning, "All pre-existing events have been delivered");
}

}  // namespace devio
