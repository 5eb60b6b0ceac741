// The producing side of the library's publish/subscribe events. A class that emits event E
// derives from Producer<E>; subscribers are raw E pointers kept in two sets, one per
// delivery. The producer does not own its subscribers.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "devio/delivery.h"
#include "devio/runloop.h"

namespace devio {

template <class E>
class Producer {
 public:
  Producer() = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queued calls may capture the producer's state, so none may outlive it.
  virtual ~Producer() {
    bool queued;
    {
      std::lock_guard lock(mutex_);
      queued = ever_queued_;
      runloop_.clear();
      immediate_.clear();
    }
    if (queued) {
      if (auto queue = runloop()) queue->remove_runloop_events(nullptr, runloop_key());
    }
  }

  virtual bool subscribe(E* s, int delivery) {
    if (delivery != Delivery::RunLoop && delivery != Delivery::Immediate) return true;
    const bool immediate = delivery == Delivery::Immediate;
    {
      std::lock_guard lock(mutex_);
      if (set_for(immediate).count(s) != 0) return true;
    }
    if (!on_subscribe(s)) return false;
    bool added;
    {
      std::lock_guard lock(mutex_);
      added = set_for(immediate).insert(s).second;
    }
    // Outside the lock: a hook may produce on this very producer (the run-loop queue
    // replays pending calls to a late subscriber).
    if (added) on_subscription_added(s, immediate);
    return true;
  }

  virtual void unsubscribe(E* s) {
    bool was_immediate, was_runloop;
    {
      std::lock_guard lock(mutex_);
      was_immediate = immediate_.erase(s) != 0;
      was_runloop = runloop_.erase(s) != 0;
    }
    if (was_immediate) on_unsubscribe(s);
    if (was_runloop) {
      on_unsubscribe(s);
      if (auto queue = runloop()) queue->remove_runloop_events(s, runloop_key());
    }
  }

  // Calls immediate subscribers now, on this thread, and queues one call per run-loop
  // subscriber. `name` ("Class::Event::onHandler", a literal) is only used in logs; it
  // becomes a string only for a queued call, not on every report.
  virtual void produce(std::function<void(E*)> call, const char* name) {
    std::lock_guard lock(mutex_);
    for (E* s : immediate_) call(s);
    if (runloop_.empty()) return;
    auto queue = runloop();
    if (!queue) {
      log_call_without_runloop(name);
      return;
    }
    ever_queued_ = true;
    for (E* s : runloop_) {
      queue->enqueue_event_for_runloop([call, s] { call(s); }, s, runloop_key(), name);
    }
  }

  // Lets a hot path skip building an event that nobody would receive.
  bool has_subscribers() const {
    std::lock_guard lock(mutex_);
    return !runloop_.empty() || !immediate_.empty();
  }

  virtual size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return runloop_.size() + immediate_.size();
  }

 protected:
  // Before a new subscription is stored; false refuses it.
  virtual bool on_subscribe(E*) { return true; }
  // After a new subscription is stored, with the producer's lock released.
  virtual void on_subscription_added(E*, bool /*immediate*/) {}
  // After a subscription is removed.
  virtual void on_unsubscribe(E*) {}

  // The identity of this producer's run-loop set in queued calls.
  const void* runloop_key() const { return &runloop_; }

 private:
  std::set<E*>& set_for(bool immediate) { return immediate ? immediate_ : runloop_; }

  mutable std::mutex mutex_;
  std::set<E*> runloop_;
  std::set<E*> immediate_;
  bool ever_queued_ = false;  // whether the destructor has anything to purge
};

}  // namespace devio
