#include "devio/named_mutex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devio/error_record.h"
#include "platform/sync.h"
#include "tests/support/wait.h"

namespace devio {
namespace {

using namespace std::chrono_literals;

// Memory shared with a forked child.
struct Shared {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> child_holds{0};
  std::atomic<int> child_tried{0};
};

class NamedMutexTest : public testing::Test {
 protected:
  void SetUp() override {
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared = new (p) Shared;
  }
  void TearDown() override { munmap(shared, sizeof(Shared)); }

  // Waits for the child with a bound; a child still blocked is killed and counts as failure.
  static bool reap(pid_t child) {
    int status = 0;
    if (arvex_test::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
  }

  // A burst of exchanges, each checking that nobody else is inside.
  void exchanges(const std::string& name) {
    NamedMutex mutex(name, false);
    for (int i = 0; i < 100; ++i) {
      NamedMutexLock lock(mutex);
      if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
      sched_yield();  // widens the window a missing exclusion would fall into
      shared->inside.fetch_sub(1);
    }
  }

  Shared* shared = nullptr;
};

TEST_F(NamedMutexTest, NamesOfDevicesAndReceivers) {
  EXPECT_EQ(device_mutex_name(0xA7E0), "devio_0xa7e0");
  EXPECT_STREQ(kReceiverMutexName, "KestoTessel");
}

TEST_F(NamedMutexTest, TwoProcessesNeverHoldTheSameDeviceAtOnce) {
  const std::string name = device_mutex_name(0xA7E0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    exchanges(name);
    _exit(0);
  }
  exchanges(name);
  ASSERT_TRUE(reap(child));
  EXPECT_EQ(shared->overlaps, 0);
}

TEST_F(NamedMutexTest, OtherDevicesDoNotWaitButTheSameDeviceDoes) {
  NamedMutex held(device_mutex_name(0xA7E0), true);  // held for the object's life
  ASSERT_TRUE(held.has_handle());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex other(device_mutex_name(0xA7E1), false);
    _exit(NamedMutexLock(other).locked() ? 0 : 1);
  }
  EXPECT_TRUE(reap(child)) << "a different device's mutex must not block";

  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // First a try that must time out, then the wait for the holder to let go.
    auto raw = platform::NamedMutex::open(device_mutex_name(0xA7E0));
    if (!raw ||
        raw->lock(std::chrono::milliseconds(0)) != platform::NamedMutex::WaitResult::Timeout) {
      shared->child_holds = -1;
      _exit(1);
    }
    shared->child_tried = 1;
    NamedMutex same(device_mutex_name(0xA7E0), false);
    NamedMutexLock lock(same);
    shared->child_holds = 1;
    _exit(lock.locked() ? 0 : 1);
  }
  ASSERT_TRUE(
      arvex_test::waitUntil([&] { return shared->child_tried == 1 || shared->child_holds != 0; }));
  EXPECT_EQ(shared->child_holds, 0) << "the child got a mutex this process holds";
  held.close();
  EXPECT_TRUE(reap(child));
  EXPECT_EQ(shared->child_holds, 1);
}

TEST_F(NamedMutexTest, RecursiveWithinAThread) {
  NamedMutex mutex(kReceiverMutexName, false);
  NamedMutexLock outer(mutex);
  NamedMutexLock inner(mutex);
  EXPECT_TRUE(outer.locked());
  EXPECT_TRUE(inner.locked());
}

TEST_F(NamedMutexTest, MissingHandleFailsTheLockWithoutStoppingTheProcess) {
  NamedMutex none;
  EXPECT_FALSE(none.has_handle());
  clear_error();
  NamedMutexLock lock(none);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(error_record().err, SystemCallFailed);
  EXPECT_FALSE(none.unlock());

  NamedMutex unnamed("", true);
  EXPECT_FALSE(unnamed.has_handle());
}

}  // namespace
}  // namespace devio
