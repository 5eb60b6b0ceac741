// The receiving side of the library's events. A class that handles event E derives from
// Subscriber<E> and overrides the handlers it needs. It remembers the producers it
// subscribed to, so that it can be destroyed at any time: its destructor unsubscribes from
// every producer still alive and so discards calls still queued for it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "devio/devio_log.h"
#include "devio/error_record.h"
#include "devio/producer.h"
#include "devio/runloop.h"

namespace devio {

template <class E>
class Subscriber : public E {
 public:
  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  ~Subscriber() override {
    Producers producers;
    {
      std::lock_guard lock(mutex_);
      producers.swap(producers_);
    }
    for (const auto& weak : producers) {
      if (auto producer = weak.lock()) producer->unsubscribe(this);
    }
    if (!producers.empty()) {
      if (auto queue = runloop()) queue->remove_runloop_events(static_cast<E*>(this), nullptr);
    }
  }

  // Subscribes to the producer of E that `producer_owner` is. False with SubscribeCastFailed
  // when it produces no E, or when the producer refused the subscription.
  template <class T>
  bool subscribe(std::shared_ptr<T> producer_owner, int delivery, std::string label = {}) {
    auto producer = std::dynamic_pointer_cast<Producer<E>>(producer_owner);
    if (!producer) {
      DEVIO_LOG(devio_log(), kLogError, "subscribe %s: dynamic pointer cast in subscribe failed",
                label.c_str());
      set_error(SubscribeCastFailed, "dynamic pointer cast in subscribe failed");
      return false;
    }
    std::weak_ptr<Producer<E>> weak = producer;
    {
      std::lock_guard lock(mutex_);
      if (producers_.count(weak) != 0) return true;
    }
    DEVIO_LOG(devio_log(), kLogVerbose, "subscribe %s (delivery=%d)", label.c_str(), delivery);
    if (!producer->subscribe(this, delivery)) return false;
    std::lock_guard lock(mutex_);
    producers_.insert(weak);
    return true;
  }

  template <class T>
  void unsubscribe(std::shared_ptr<T> producer_owner) {
    auto producer = std::dynamic_pointer_cast<Producer<E>>(producer_owner);
    if (!producer) {
      set_error(SubscribeCastFailed, "dynamic pointer cast in subscribe failed");
      return;
    }
    std::weak_ptr<Producer<E>> weak = producer;
    {
      std::lock_guard lock(mutex_);
      if (producers_.erase(weak) == 0) return;
    }
    producer->unsubscribe(this);
  }

 private:
  using Producers = std::set<std::weak_ptr<Producer<E>>, std::owner_less<>>;
  std::mutex mutex_;
  Producers producers_;
};

}  // namespace devio
