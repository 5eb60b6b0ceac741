#include "devio/named_mutex.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "tests/platform/win32_test_support.h"
#else
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devio/error_record.h"
#include "platform/sync.h"
#include "tests/support/wait.h"

namespace devio {
namespace {

using namespace std::chrono_literals;

// Memory shared with the second process.
struct Shared {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> child_holds{0};
  std::atomic<int> child_tried{0};
};

// What the second process does; its result is the process's exit code.

// A burst of exchanges, each checking that nobody else is inside.
int exchanges(Shared* shared) {
  NamedMutex mutex(device_mutex_name(0xA7E0), false);
  for (int i = 0; i < 100; ++i) {
    NamedMutexLock lock(mutex);
    if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
    std::this_thread::yield();  // widens the window a missing exclusion would fall into
    shared->inside.fetch_sub(1);
  }
  return 0;
}

int lockOtherDevice(Shared*) {
  NamedMutex other(device_mutex_name(0xA7E1), false);
  return NamedMutexLock(other).locked() ? 0 : 1;
}

// First a try that must time out, then the wait for the holder to let go.
int lockHeldDevice(Shared* shared) {
  auto raw = platform::NamedMutex::open(device_mutex_name(0xA7E0));
  if (!raw ||
      raw->lock(std::chrono::milliseconds(0)) != platform::NamedMutex::WaitResult::Timeout) {
    shared->child_holds = -1;
    return 1;
  }
  shared->child_tried = 1;
  NamedMutex same(device_mutex_name(0xA7E0), false);
  NamedMutexLock lock(same);
  shared->child_holds = 1;
  return lock.locked() ? 0 : 1;
}

struct Role {
  const char* name;
  int (*run)(Shared*);
};
constexpr Role kRoles[] = {
    {"exchanges", exchanges}, {"other-device", lockOtherDevice}, {"held-device", lockHeldDevice}};

#ifdef _WIN32
namespace child = arvex_win32_test;

// The memory is a named mapping of the page file, its name handed to the second process
// (this program started again) in its environment.
constexpr char kSharedNameVariable[] = "ARVEX_TEST_SHARED";

Shared* mapShared(bool create, HANDLE& mapping) {
  if (create) {
    const std::string name =
        "Local\\arvex-named-mutex-test-" + std::to_string(GetCurrentProcessId());
    child::setEnv(kSharedNameVariable, name);
    mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                 child::toWide(name).c_str());
  } else {
    mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE,
                               child::toWide(child::envValue(kSharedNameVariable)).c_str());
  }
  if (mapping == nullptr) return nullptr;
  void* p = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared));
  if (p == nullptr) return nullptr;
  return create ? new (p) Shared : static_cast<Shared*>(p);
}

// The second process: this program again, running only this test with a role.
TEST(NamedMutexChild, DISABLED_Run) {
  const std::string role = child::envValue("ARVEX_TEST_ROLE");
  if (role.empty()) GTEST_SKIP();
  HANDLE mapping = nullptr;
  Shared* shared = mapShared(false, mapping);
  ASSERT_NE(shared, nullptr);
  for (const Role& r : kRoles) {
    if (role == r.name) ExitProcess(static_cast<UINT>(r.run(shared)));
  }
  FAIL() << "unknown role " << role;
}
#endif

class NamedMutexTest : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    shared = mapShared(true, mapping_);
    ASSERT_NE(shared, nullptr);
#else
    void* p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared = new (p) Shared;
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    if (shared != nullptr) UnmapViewOfFile(shared);
    if (mapping_ != nullptr) CloseHandle(mapping_);
#else
    munmap(shared, sizeof(Shared));
#endif
  }

  // Starts a second process in the given role (a forked child on Linux); 0 when none started.
  pid_t start(const char* role) {
#ifdef _WIN32
    return child::startChild("NamedMutexChild.DISABLED_Run", role).value_or(0);
#else
    for (const Role& r : kRoles) {
      if (std::string(role) != r.name) continue;
      const pid_t child = fork();
      if (child == 0) _exit(r.run(shared));
      return child < 0 ? 0 : child;
    }
    return 0;
#endif
  }

  // Waits for the child with a bound; a child still blocked is killed and counts as failure.
  static bool reap(pid_t child) {
#ifdef _WIN32
    if (platform::process::waitForExit(child, arvex_test::kPatience)) {
      return platform::process::wait(child) == 0;
    }
    platform::process::terminate(child);
    platform::process::wait(child);
    return false;
#else
    int status = 0;
    if (arvex_test::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
#endif
  }

  Shared* shared = nullptr;
#ifdef _WIN32
  HANDLE mapping_ = nullptr;
#endif
};

TEST_F(NamedMutexTest, NamesOfDevicesAndReceivers) {
  EXPECT_EQ(device_mutex_name(0xA7E0), "devio_0xa7e0");
  EXPECT_STREQ(kReceiverMutexName, "KestoTessel");
}

TEST_F(NamedMutexTest, TwoProcessesNeverHoldTheSameDeviceAtOnce) {
  const pid_t child = start("exchanges");
  ASSERT_NE(child, 0);
  exchanges(shared);
  ASSERT_TRUE(reap(child));
  EXPECT_EQ(shared->overlaps, 0);
}

TEST_F(NamedMutexTest, OtherDevicesDoNotWaitButTheSameDeviceDoes) {
  NamedMutex held(device_mutex_name(0xA7E0), true);  // held for the object's life
  ASSERT_TRUE(held.has_handle());

  pid_t child = start("other-device");
  ASSERT_NE(child, 0);
  EXPECT_TRUE(reap(child)) << "a different device's mutex must not block";

  child = start("held-device");
  ASSERT_NE(child, 0);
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
