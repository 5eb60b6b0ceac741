/*
 * Exercises the clock abstraction through a virtual clock that tests move forward by hand, and a
 * steady clock that waits in real time. Sleeper threads block in waitUntil on a caller's mutex and
 * condition variable, and each test counts registered waiters, advances virtual time, and checks
 * when and with what result each one returns. Further cases cover passed deadlines, many
 * concurrent short waits, 32-bit millisecond tick wrapping, and installing a test clock
 * process-wide.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::VirtualClock;

// Spins (yielding) until `cond` holds; the bound only turns a hang into a failure.
template <typename F>
bool eventually(F cond) {
  // Uses real steady time, not the clock under test, so the bound still runs out while virtual
  // time stands still.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that waits on the clock until `deadline` or until `done` is set.
struct Sleeper {
  Clock& clock;
  std::mutex& mutex;
  std::condition_variable& cv;
  bool done = false;  // guarded by mutex
  // Incremented on each look at the predicate, so a test can tell that a notification made the
  // sleeper look again.
  std::atomic<int> checks{0};
  std::atomic<bool> returned{false};
  bool result = false;
  Clock::time_point wokeAt{};
  std::thread thread;

  Sleeper(Clock& c, std::mutex& m, std::condition_variable& v, Clock::time_point deadline)
      : clock(c), mutex(m), cv(v) {
    thread = std::thread([this, deadline] {
      std::unique_lock lock(mutex);
      result = clock.waitUntil(lock, cv, deadline, [this] {
        ++checks;
        return done;
      });
      wokeAt = clock.now();
      returned = true;
    });
  }
  ~Sleeper() {
    if (thread.joinable()) thread.join();
  }
};

TEST(VirtualClock, WaiterWakesExactlyWhenTheDeadlinePasses) {
  VirtualClock clk;
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = clk.now() + 100ms;
  Sleeper s(clk, m, cv, deadline);
  // Waits until the sleeper has registered with the clock; advancing earlier could pass the
  // deadline before it sleeps.
  ASSERT_TRUE(eventually([&] { return clk.waiters() == 1; }));

  const int before = s.checks;
  clk.advance(99ms);
  // The sleeper was notified and looked again; once its mutex is free it is asleep again.
  ASSERT_TRUE(eventually([&] { return clk.waitersCaughtUp(); }));
  EXPECT_GT(s.checks, before);
  { std::lock_guard g(m); }
  EXPECT_FALSE(s.returned);
  EXPECT_EQ(clk.waiters(), 1);

  clk.advance(1ms);
  s.thread.join();
  EXPECT_FALSE(s.result);
  // The advances of 99 ms and 1 ms land exactly on the deadline, so virtual time stands at it and
  // the wait reports a timeout by returning false.
  EXPECT_EQ(s.wokeAt, deadline);
  EXPECT_EQ(clk.waiters(), 0);
}

TEST(VirtualClock, DoneWakesTheWaiterEarly) {
  VirtualClock clk;
  std::mutex m;
  std::condition_variable cv;
  const auto start = clk.now();
  Sleeper s(clk, m, cv, start + 1h);
  ASSERT_TRUE(eventually([&] { return clk.waiters() == 1; }));
  {
    std::lock_guard g(m);
    s.done = true;
  }
  // Only the notification wakes it; virtual time never moved, hence it woke at start.
  cv.notify_all();
  s.thread.join();
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.wokeAt, start);
  EXPECT_EQ(clk.waiters(), 0);
}

TEST(VirtualClock, PassedDeadlineOrDoneReturnsAtOnce) {
  VirtualClock clk;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(clk.waitUntil(lock, cv, clk.now(), [] { return false; }));
  EXPECT_FALSE(clk.waitFor(lock, cv, -5ms, [] { return false; }));
  EXPECT_TRUE(clk.waitFor(lock, cv, 1h, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(clk.waiters(), 0);
}

TEST(VirtualClock, SeveralWaitersWakeInDeadlineOrder) {
  VirtualClock clk;
  const auto t0 = clk.now();
  // Two share a mutex and condition variable, the third has its own.
  std::mutex shared, own;
  std::condition_variable sharedCv, ownCv;
  Sleeper a(clk, shared, sharedCv, t0 + 10ms);
  Sleeper b(clk, shared, sharedCv, t0 + 30ms);
  Sleeper c(clk, own, ownCv, t0 + 20ms);
  ASSERT_TRUE(eventually([&] { return clk.waiters() == 3; }));

  // The 15 ms advance passes only a's 10 ms deadline, and a reports the time it saw, 15 ms, not
  // its deadline.
  clk.advance(15ms);
  a.thread.join();
  EXPECT_EQ(a.wokeAt, t0 + 15ms);
  ASSERT_TRUE(eventually([&] { return clk.waiters() == 2; }));
  EXPECT_FALSE(b.returned);
  EXPECT_FALSE(c.returned);

  // Reaching 30 ms passes c's 20 ms and b's 30 ms deadlines, waking both although they use
  // different mutexes.
  clk.advance(15ms);
  b.thread.join();
  c.thread.join();
  EXPECT_FALSE(b.result);
  EXPECT_FALSE(c.result);
  EXPECT_EQ(clk.waiters(), 0);
}

// Many threads sleeping short periods in a loop while the test advances: a lost wake-up
// hangs a worker (and the test fails on the bound); ThreadSanitizer checks the rest.
TEST(VirtualClock, NoWakeUpIsLostUnderContention) {
  VirtualClock clk;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::mutex m;
      std::condition_variable cv;
      for (int r = 0; r < kRounds; ++r) {
        std::unique_lock lock(m);
        clk.waitFor(lock, cv, 1ms, [] { return false; });
      }
      ++finished;
    });
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (finished < kThreads && std::chrono::steady_clock::now() < until) {
    // Time moves only while some worker is waiting, 1 ms at a time, matching each worker's 1 ms
    // wait.
    if (clk.waiters() > 0) clk.advance(1ms);
    std::this_thread::yield();
  }
  EXPECT_EQ(finished, kThreads);
  for (auto& t : threads) t.join();
}

TEST(Clock, TickCountIsMillisecondsWrappingAt32Bits) {
  // Starts 5 ms before 2^32 ms, so the tick count begins at 0xFFFFFFFB.
  VirtualClock clk(Clock::time_point(std::chrono::milliseconds((1LL << 32) - 5)));
  EXPECT_EQ(clk.tickCount(), 0xFFFFFFFBu);
  // 4.999 ms more leaves 1 us short of 2^32 ms; the fraction is dropped, giving 0xFFFFFFFF.
  clk.advance(4ms + 999us);
  EXPECT_EQ(clk.tickCount(), 0xFFFFFFFFu);
  clk.advance(1us);
  // The last microsecond reaches 2^32 ms, which wraps to 0.
  EXPECT_EQ(clk.tickCount(), 0u);
  clk.advance(10ms);
  EXPECT_EQ(clk.tickCount(), 10u);
  // Elapsed time by unsigned subtraction survives the wrap, as tick counter users rely on.
  EXPECT_EQ(clk.tickCount() - 0xFFFFFFFBu, 15u);
}

TEST(Clock, ProcessClockIsSteadyUnlessATestInstallsOne) {
  // Without a test clock the process uses a SteadyClock.
  EXPECT_NE(dynamic_cast<platform::SteadyClock*>(&platform::clock()), nullptr);
  VirtualClock clk(Clock::time_point(42s));
  platform::setClockForTesting(&clk);
  EXPECT_EQ(&platform::clock(), &clk);
  EXPECT_EQ(platform::clock().now(), Clock::time_point(42s));
  platform::setClockForTesting(nullptr);
  EXPECT_NE(dynamic_cast<platform::SteadyClock*>(&platform::clock()), nullptr);
}

TEST(SteadyClock, WaitsRealTimeAndReturnsDone) {
  platform::SteadyClock clk;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  const auto start = clk.now();
  EXPECT_FALSE(clk.waitFor(lock, cv, 5ms, [] { return false; }));
  EXPECT_GE(clk.now() - start, 5ms);
  EXPECT_TRUE(clk.waitFor(lock, cv, 1h, [] { return true; }));

  bool flag = false;
  std::thread setter([&] {
    std::lock_guard g(m);
    flag = true;
    cv.notify_all();
  });
  // The setter can take the mutex only while waitFor has released it inside the wait, so the
  // change is seen and the wait ends true.
  EXPECT_TRUE(clk.waitFor(lock, cv, 10s, [&] { return flag; }));
  lock.unlock();
  setter.join();
}

}  // namespace
