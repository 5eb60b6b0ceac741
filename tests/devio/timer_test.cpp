/*
 * Tests the countdown Timer against a virtual clock installed in SetUp, so time moves only when a
 * test advances it. When its time runs out, a timer sends a TimerEvent carrying its id to its
 * subscribers. A kick restarts the countdown only once half of it has passed. Stopping or
 * destroying the timer cancels the event, even one already queued for the run loop. Tests wait for
 * the countdown to sleep on the clock before advancing it, and poll for the events it delivers.
 */
#include "devio/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devio/runloop_queue.h"
#include "devio/subscriber.h"
#include "platform/clock.h"
#include "tests/support/wait.h"

namespace devio {
namespace {

using namespace std::chrono_literals;

class Expiries : public Subscriber<ITimer::TimerEvent> {
 public:
  void onTimerEvent(int id) override {
    last_id = id;
    ++count;
  }
  std::atomic<int> count{0};
  std::atomic<int> last_id{-1};
};

// Waits until a condition that another thread makes true holds (tests/support/wait.h).
bool eventually(const std::function<bool()>& condition) {
  return arvex_test::waitUntil(condition);
}

class TimerTest : public testing::Test {
 protected:
  void SetUp() override { platform::setClockForTesting(&clock); }
  void TearDown() override {
    // The timer is released first, while the virtual clock is still installed.
    timer.reset();
    platform::setClockForTesting(nullptr);
  }

  std::shared_ptr<Timer> make(int id, int delivery = Delivery::Immediate) {
    timer = std::make_shared<Timer>(id);
    EXPECT_TRUE(expiries.subscribe(timer, delivery, "Test::TimerEvent::onTimerEvent"));
    return timer;
  }
  // Waits until the countdown sleeps in its second half.
  void await_second_half() {
    // Both must hold: the timer reports that half its time has passed, and the countdown is asleep
    // on the clock again.
    ASSERT_TRUE(eventually([&] { return timer->half_time_passed() && clock.waiters() == 1; }));
  }
  void await_sleeping() {
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  }

  platform::VirtualClock clock;
  Expiries expiries;
  std::shared_ptr<Timer> timer;
};

TEST_F(TimerTest, FiresOnceWithItsIdAfterItsTime) {
  make(2)->start(100);
  // Waiting first keeps the advance from landing before the countdown starts its wait.
  await_sleeping();
  // 99 ms is one short of 100, so nothing fires; the next 1 ms fires it once, and a further second
  // fires nothing more.
  clock.advance(99ms);
  EXPECT_EQ(expiries.count, 0);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return expiries.count == 1; }));
  EXPECT_EQ(expiries.last_id, 2);
  clock.advance(1000ms);
  EXPECT_EQ(expiries.count, 1);
}

TEST_F(TimerTest, OneMillisecondFiresAtOnceAndStopPreventsTheEvent) {
  // A 1 ms timer fires without any clock advance.
  make(0)->start(1);
  ASSERT_TRUE(eventually([&] { return expiries.count == 1; }));

  timer->start(100);
  await_sleeping();
  clock.advance(30ms);
  // Stopping 30 ms into a 100 ms run returns true and cancels the event; stopping an idle timer
  // also returns true.
  EXPECT_TRUE(timer->stop());
  EXPECT_FALSE(timer->running());
  clock.advance(200ms);
  EXPECT_EQ(expiries.count, 1);
  EXPECT_TRUE(timer->stop());  // idle: no effect
}

TEST_F(TimerTest, KickInTheFirstHalfIsIgnored) {
  make(1)->start(10000);
  await_sleeping();
  clock.advance(2s);
  // At 2 s of a 10 s run the countdown is in its first half, so kick returns false and the run
  // still ends at 10 s.
  EXPECT_FALSE(timer->kick(10000));
  clock.advance(4s);  // 6 s: second half
  await_second_half();
  clock.advance(3900ms);  // 9.9 s
  EXPECT_EQ(expiries.count, 0);
  clock.advance(100ms);  // 10 s after the start, as if never kicked
  ASSERT_TRUE(eventually([&] { return expiries.count == 1; }));
}

TEST_F(TimerTest, KickInTheSecondHalfRestartsAFullCountdown) {
  make(1)->start(10000);
  await_sleeping();
  clock.advance(6s);
  await_second_half();
  // At 6 s, past half, the kick restarts a full 10 s, so the timer fires at 16 s rather than 10 s.
  EXPECT_TRUE(timer->kick(10000));
  await_sleeping();
  clock.advance(9900ms);  // 15.9 s: the first run would have fired at 10 s
  EXPECT_EQ(expiries.count, 0);
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return expiries.count == 1; }));
  // After expiry a kick starts a new run.
  EXPECT_TRUE(timer->kick(10));
}

TEST_F(TimerTest, DestroyedTimerFiresNothingAndLeavesNothingQueued) {
  auto queue = std::make_shared<RunLoopQueue>();
  set_runloop(queue);
  make(0, Delivery::RunLoop)->start(100);
  await_sleeping();
  timer.reset();  // running
  clock.advance(1s);
  // Destroyed while running, the timer queues nothing when its time passes.
  EXPECT_EQ(queue->queued_events(), 0u);

  // An expired event still waiting in the queue goes with its timer.
  make(0, Delivery::RunLoop)->start(1);
  ASSERT_TRUE(eventually([&] { return queue->queued_events() == 1; }));
  // The expired event sits in the queue, and destroying the timer removes it, so the drain calls
  // nothing.
  timer.reset();
  EXPECT_EQ(queue->queued_events(), 0u);
  queue->call_event_from_runloop();
  EXPECT_EQ(expiries.count, 0);
  set_runloop(nullptr);
}

TEST_F(TimerTest, StartStopAndKickFromSeveralThreads) {
  make(3);
  std::thread threads[3];
  for (int t = 0; t < 3; ++t) {
    threads[t] = std::thread([this, t] {
      for (int i = 0; i < 100; ++i) {
        // Each thread cycles through start, kick and stop, offset by its index, so the three
        // threads make different calls at the same time.
        switch ((i + t) % 3) {
          case 0:
            timer->start(1000);
            break;
          case 1:
            timer->kick(1000);
            break;
          default:
            timer->stop();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A final stop leaves the timer idle. The clock never moved, so no 1000 ms run could have
  // expired.
  timer->stop();
  EXPECT_FALSE(timer->running());
  EXPECT_EQ(expiries.count, 0);
}

}  // namespace
}  // namespace devio
