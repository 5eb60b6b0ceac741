/*
 * Tests publish/subscribe delivery. A Producer calls each Subscriber either at once on the
 * producing thread or, with run-loop delivery, by queueing the call on a RunLoopQueue that a
 * chosen thread drains. SetUp installs a fresh queue as the run loop, and TearDown removes it. The
 * queue is itself a producer of RunLoopEvent, sent once per queued call, which tells the
 * application to drain. The tests cover duplicate and refused subscriptions, dropping queued calls
 * when a subscriber, a producer or the queue goes away, and producing, draining and unsubscribing
 * at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devio/error_record.h"
#include "devio/idevice_manager.h"
#include "devio/producer.h"
#include "devio/runloop_queue.h"
#include "devio/subscriber.h"

namespace devio {
namespace {

using Active = IDeviceManager::ActiveChanged;

// Publishes ActiveChanged by passing produce a lambda that is applied to each subscriber; the
// second argument names the call.
class Source : public Producer<Active> {
 public:
  void fire(bool value) {
    produce([value](Active* s) { s->onActiveChanged(value); },
            "Source::ActiveChanged::onActiveChanged");
  }
};

// The on_subscribe hook refuses every subscription, so subscribe returns false and nothing is
// added.
class RefusingSource : public Source {
 protected:
  bool on_subscribe(Active*) override { return false; }
};

class Listener : public Subscriber<Active> {
 public:
  void onActiveChanged(bool active) override {
    ++calls;
    last = active;
    // The thread id tells immediate delivery, on the producer's thread, from run-loop delivery, on
    // the draining thread.
    thread = std::this_thread::get_id();
  }
  int calls = 0;
  bool last = false;
  std::thread::id thread;
};

// Counts RunLoopEvents the way the application does: immediately, on any thread.
class Trigger : public Subscriber<IDeviceManager::RunLoopEvent> {
 public:
  void onRunLoopEvent() override { ++count; }
  std::atomic<int> count{0};
};

class EventsTest : public testing::Test {
 protected:
  void SetUp() override { set_runloop(queue); }
  void TearDown() override { set_runloop(nullptr); }
  void drain(int times) {
    // Each call delivers at most one queued call. Tests drain more often than there are calls
    // left, and the extra drains do nothing.
    for (int i = 0; i < times; ++i) queue->call_event_from_runloop();
  }
  std::shared_ptr<RunLoopQueue> queue = std::make_shared<RunLoopQueue>();
};

TEST_F(EventsTest, ImmediateDeliveryRunsOnTheProducingThread) {
  auto source = std::make_shared<Source>();
  Listener listener;
  // With immediate delivery the callback runs inside fire on the producer thread, and nothing is
  // queued.
  ASSERT_TRUE(listener.subscribe(source, Delivery::Immediate, "Listener::Active::on"));
  std::thread producer([&] { source->fire(true); });
  producer.join();
  EXPECT_EQ(listener.calls, 1);
  EXPECT_NE(listener.thread, std::this_thread::get_id());
  EXPECT_EQ(queue->queued_events(), 0u);
}

TEST_F(EventsTest, RunLoopDeliveryWaitsForTheDrainingThread) {
  auto source = std::make_shared<Source>();
  Listener listener;
  Trigger trigger;
  // The trigger subscribes to the queue itself and counts each call queued for the run loop.
  ASSERT_TRUE(trigger.subscribe(queue, Delivery::Immediate, "Trigger"));
  ASSERT_TRUE(listener.subscribe(source, Delivery::RunLoop, "Listener"));

  std::thread producer([&] { source->fire(true); });
  producer.join();
  // With run-loop delivery, fire only queues the call. That gives no call yet and one trigger; the
  // listener runs when this thread drains.
  EXPECT_EQ(listener.calls, 0);
  EXPECT_EQ(trigger.count, 1);
  drain(1);
  EXPECT_EQ(listener.calls, 1);
  EXPECT_TRUE(listener.last);
  EXPECT_EQ(listener.thread, std::this_thread::get_id());
}

TEST_F(EventsTest, SubscriptionRules) {
  auto source = std::make_shared<Source>();
  Listener listener;
  EXPECT_TRUE(source->subscribe(&listener, Delivery::Immediate));
  // Subscribing the same listener again keeps a single entry, and subscribing with 2 also adds
  // none.
  EXPECT_TRUE(source->subscribe(&listener, Delivery::Immediate));
  EXPECT_EQ(source->subscriber_count(), 1u);
  EXPECT_TRUE(source->subscribe(&listener, 2));
  EXPECT_EQ(source->subscriber_count(), 1u);
  source->unsubscribe(&listener);
  EXPECT_EQ(source->subscriber_count(), 0u);

  auto refusing = std::make_shared<RefusingSource>();
  // The refusal applies both from the producer side and through the subscriber's own subscribe.
  EXPECT_FALSE(refusing->subscribe(&listener, Delivery::RunLoop));
  EXPECT_FALSE(listener.subscribe(refusing, Delivery::Immediate));
  EXPECT_EQ(refusing->subscriber_count(), 0u);

  // Something that produces no ActiveChanged.
  auto timerless = std::make_shared<Producer<IDeviceManager::UnreportedError>>();
  clear_error();
  // The subscriber casts the producer to the producer type it expects. This one produces another
  // event type, so the cast fails and the record says why.
  EXPECT_FALSE(listener.subscribe(timerless, Delivery::Immediate));
  EXPECT_EQ(error_record().err, SubscribeCastFailed);
  EXPECT_STREQ(error_record().str, "dynamic pointer cast in subscribe failed");
}

TEST_F(EventsTest, UnsubscribingDropsQueuedCalls) {
  auto source = std::make_shared<Source>();
  Listener leaving, staying;
  ASSERT_TRUE(leaving.subscribe(source, Delivery::RunLoop));
  ASSERT_TRUE(staying.subscribe(source, Delivery::RunLoop));
  for (int i = 0; i < 3; ++i) source->fire(true);
  // Two run-loop subscribers and three fires give six queued calls, three per subscriber.
  EXPECT_EQ(queue->queued_events(), 6u);
  leaving.unsubscribe(source);
  // Unsubscribing removes that subscriber's queued calls and leaves only the three for staying.
  EXPECT_EQ(queue->queued_events(), 3u);
  drain(6);
  EXPECT_EQ(leaving.calls, 0);
  EXPECT_EQ(staying.calls, 3);
}

TEST_F(EventsTest, DestroyedSubscriberOrProducerLeavesNothingQueued) {
  auto source = std::make_shared<Source>();
  Listener survivor;
  ASSERT_TRUE(survivor.subscribe(source, Delivery::RunLoop));
  {
    Listener gone;
    ASSERT_TRUE(gone.subscribe(source, Delivery::RunLoop));
    source->fire(true);
    EXPECT_EQ(queue->queued_events(), 2u);
  }
  // Destroying gone removed its queued call and left survivor's one.
  EXPECT_EQ(queue->queued_events(), 1u);

  source->fire(false);
  source.reset();  // the producer goes while its calls are still queued
  // With the producer gone, all its queued calls are removed too, survivor's included, so draining
  // finds none.
  EXPECT_EQ(queue->queued_events(), 0u);
  drain(3);
  EXPECT_EQ(survivor.calls, 0);
}

TEST_F(EventsTest, LateRunLoopSubscriberGetsOneTriggerPerPendingCall) {
  auto source = std::make_shared<Source>();
  Listener listener;
  ASSERT_TRUE(listener.subscribe(source, Delivery::RunLoop));
  for (int i = 0; i < 5; ++i) source->fire(true);

  Trigger late;  // subscribing must not deadlock on the queue's own producer lock
  ASSERT_TRUE(late.subscribe(queue, Delivery::Immediate, "CArvexDFUDlg::RunLoopEvent"));
  // Subscribing to a queue that already holds calls sends one trigger per pending call, five here,
  // so a late subscriber still learns of every call to drain.
  EXPECT_EQ(late.count, 5);
  drain(5);
  EXPECT_EQ(listener.calls, 5);
}

TEST_F(EventsTest, EmptyCallIsSkippedAndRemoveAllEmptiesTheQueue) {
  // A call with no function is queued like any other; draining skips it rather than calling an
  // empty function.
  queue->enqueue_event_for_runloop(nullptr, this, this, "Test::Empty::call");
  EXPECT_NO_THROW(drain(1));

  int ran = 0;
  for (int i = 0; i < 4; ++i) {
    queue->enqueue_event_for_runloop([&] { ++ran; }, this, nullptr, "Test::Count::call");
  }
  // Passing null for both arguments removes all queued calls.
  queue->remove_runloop_events(nullptr, nullptr);
  EXPECT_EQ(queue->queued_events(), 0u);
  drain(4);
  EXPECT_EQ(ran, 0);
}

TEST_F(EventsTest, ShutDownQueueDropsNewCalls) {
  // After shutdown the queue drops new calls instead of queueing them.
  queue->shut_down_runloop();
  int ran = 0;
  queue->enqueue_event_for_runloop([&] { ++ran; }, this, this, "Test::Count::call");
  drain(1);
  EXPECT_EQ(ran, 0);
}

// Producers on several threads while the owner's thread drains and its run-loop
// subscribers come and go (as the application's objects do, on that same thread).
TEST_F(EventsTest, ConcurrentProduceDrainAndUnsubscribe) {
  auto source = std::make_shared<Source>();
  Listener steady;
  ASSERT_TRUE(steady.subscribe(source, Delivery::RunLoop));
  std::atomic<int> running{2};
  std::thread producers[2];
  for (auto& t : producers) {
    t = std::thread([&] {
      for (int i = 0; i < 200; ++i) source->fire(i % 2 == 0);
      --running;
    });
  }
  // Ends only once both producers are done and the queue is empty. Each round subscribes a fresh
  // listener and destroys it while calls are still queued.
  for (int i = 0; running > 0 || queue->queued_events() > 0; ++i) {
    Listener passing;
    passing.subscribe(source, Delivery::RunLoop);
    drain(2);
  }
  for (auto& t : producers) t.join();
  while (queue->queued_events() > 0) drain(1);
  // Two producers of 200 fires each: steady must get exactly 400 calls despite the passing
  // subscribers.
  EXPECT_EQ(steady.calls, 400);
}

}  // namespace
}  // namespace devio
