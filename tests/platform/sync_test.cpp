#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#ifdef _WIN32
#include "tests/platform/win32_test_support.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait.h"
#endif

using namespace std::chrono_literals;
using platform::Event;
using platform::NamedEvent;
using platform::NamedMutex;
using WaitResult = platform::NamedMutex::WaitResult;

#ifdef _WIN32
namespace arvex_test {
inline constexpr std::chrono::milliseconds kPatience{10000};
inline pid_t currentThreadId() {
  return static_cast<pid_t>(GetCurrentThreadId());
}
// Windows shows no portable way to tell that a thread sleeps in a wait; it is enough that it
// runs. The tests that use this pass also when the other side acts before the wait begins.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid) {
  while (tid.load() == 0) std::this_thread::yield();
  return true;
}
}  // namespace arvex_test
#endif

namespace {

#ifdef _WIN32
class SyncTest : public ::testing::Test {};
#else
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/arvex-sync-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    runtime_ = base_ + "/run";
    setenv("ARVEX_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("HOME", base_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Runs `body` in a forked child; the child's exit code is body's result.
  static pid_t forkChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string base_;
  std::string runtime_;
};
#endif

TEST_F(SyncTest, EventResetModes) {
  Event automatic;
  EXPECT_FALSE(automatic.wait(0ms));
  automatic.set();
  automatic.set();  // two sets before a wait count once
  EXPECT_TRUE(automatic.isSet());
  EXPECT_TRUE(automatic.wait(0ms));
  EXPECT_FALSE(automatic.isSet());
  EXPECT_FALSE(automatic.wait(0ms));

  Event manual(true);
  manual.set();
  EXPECT_TRUE(manual.wait(0ms));
  EXPECT_TRUE(manual.wait(0ms));
  EXPECT_TRUE(manual.tryConsume());
  EXPECT_TRUE(manual.isSet());
  manual.reset();
  EXPECT_FALSE(manual.wait(0ms));
  EXPECT_FALSE(manual.isSet());

  // A manual-reset event answers isSet() without looking at its descriptor (its handle on
  // Windows), which must still agree for those who wait on it.
  auto readable = [](const Event& e) {
#ifdef _WIN32
    return WaitForSingleObject(e.nativeHandle(), 0) == WAIT_OBJECT_0;
#else
    pollfd p{e.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
#endif
  };
  Event manualSet(true, true);
  EXPECT_TRUE(manualSet.isSet());
  EXPECT_TRUE(readable(manualSet));
  manualSet.reset();
  EXPECT_FALSE(manualSet.isSet());
  EXPECT_FALSE(readable(manualSet));
  manualSet.set();
  EXPECT_TRUE(manualSet.isSet());
  EXPECT_TRUE(readable(manualSet));

  Event initially(false, true);
  EXPECT_TRUE(initially.wait(0ms));
  EXPECT_FALSE(initially.wait(0ms));
}

TEST_F(SyncTest, EventWaitTimesOutAndWakesOnSetFromAnotherThread) {
  Event e;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  // Set once this thread waits: the wait wakes, and sees what the setter wrote first.
  int payload = 0;
  std::atomic<pid_t> waiter{arvex_test::currentThreadId()};
  std::thread setter([&] {
    arvex_test::waitUntilBlocked(waiter);
    payload = 42;
    e.set();
  });
  EXPECT_TRUE(e.wait(arvex_test::kPatience));
  EXPECT_EQ(payload, 42);
  setter.join();
}

TEST_F(SyncTest, WaitAnyReturnsLowestSetIndexAndConsumesOnlyIt) {
  Event a, b, c(true);
  EXPECT_EQ(platform::waitAny({&a, &b, &c}, 20ms), std::nullopt);

  b.set();
  c.set();
  EXPECT_EQ(platform::waitAny({&a, &b, &c}, 0ms), 1u);
  EXPECT_FALSE(b.isSet());  // auto-reset: consumed
  EXPECT_EQ(platform::waitAny({&a, &b, &c}, 0ms), 2u);
  EXPECT_TRUE(c.isSet());  // manual: still set
  c.reset();

  std::atomic<pid_t> waiter{arvex_test::currentThreadId()};
  std::thread setter([&] {
    arvex_test::waitUntilBlocked(waiter);
    a.set();
  });
  EXPECT_EQ(platform::waitAny({&a, &b, &c}, arvex_test::kPatience), 0u);
  setter.join();
  EXPECT_EQ(platform::waitAny({}, 5ms), std::nullopt);
}

#ifndef _WIN32
TEST_F(SyncTest, RuntimeDirIsCreatedPrivateAndRefusedWhenUnsafe) {
  std::string dir = platform::runtimeDir();
  ASSERT_EQ(dir, runtime_);
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string open = base_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  setenv("ARVEX_RUNTIME_DIR", open.c_str(), 1);
  EXPECT_EQ(platform::runtimeDir(), "");
  EXPECT_EQ(NamedMutex::open("x"), nullptr);

  std::string link = base_ + "/link";
  ASSERT_EQ(symlink(runtime_.c_str(), link.c_str()), 0);
  setenv("ARVEX_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_EQ(platform::runtimeDir(), "");
  EXPECT_EQ(NamedEvent::create("x"), nullptr);

  std::string file = base_ + "/file";
  std::ofstream(file) << "x";
  setenv("ARVEX_RUNTIME_DIR", file.c_str(), 1);
  EXPECT_EQ(platform::runtimeDir(), "");

  unsetenv("ARVEX_RUNTIME_DIR");
  EXPECT_EQ(platform::runtimeDir(), base_ + "/arvex");
}

TEST_F(SyncTest, SafeNamesAreInjectiveAndFitTheFileSystem) {
  std::string devicePath =
      "Global\\QRP\\\\?\\hid#vid_1209&pid_c001&mi_02#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-"
      "88cb-001111000030}";
  std::string longPath = "Global\\QRP/sys/devices/" + std::string(400, 'a');
  std::vector<std::string> names = {"devio_0x1234",
                                    "KestoTessel",
                                    "a/b",
                                    "a\\b",
                                    "a%2Fb",
                                    "a%5Cb",
                                    "a b",
                                    "a_b",
                                    ".",
                                    "..",
                                    "%2E",
                                    "a.b",
                                    devicePath,
                                    longPath,
                                    longPath + "b",
                                    longPath + "c",
                                    std::string(300, '/'),
                                    std::string(301, '/')};
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string safe = platform::safeObjectName(name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(safe).second) << "collides: " << safe;
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_NE(safe[0], '.');
    EXPECT_LE(safe.size(), 200u);
  }
  EXPECT_EQ(platform::safeObjectName("devio_0x1234"), "devio_0x1234");

  // Mutexes whose names differ only in unsafe characters are independent, and a name
  // far beyond NAME_MAX still opens.
  auto slash = NamedMutex::open("x/y");
  auto backslash = NamedMutex::open("x\\y");
  auto longOne = NamedMutex::open(longPath);
  ASSERT_TRUE(slash && backslash && longOne);
  ASSERT_EQ(slash->lock(0ms), WaitResult::Acquired);
  WaitResult other = WaitResult::Failed;
  std::thread([&] {
    other = backslash->lock(0ms);
    backslash->unlock();
  }).join();
  EXPECT_EQ(other, WaitResult::Acquired);
  EXPECT_EQ(longOne->lock(0ms), WaitResult::Acquired);
  EXPECT_TRUE(longOne->unlock());
  EXPECT_TRUE(slash->unlock());
}
#endif

TEST_F(SyncTest, RecursivePerThreadAndExclusiveAcrossThreads) {
  // As the engine names its mutexes: the namespace, then letters and digits only.
  auto m = NamedMutex::open("Global\\QRPHIDVID1209PIDC001");
  auto sameName = NamedMutex::open("Global\\QRPHIDVID1209PIDC001");
  ASSERT_TRUE(m && sameName);
  EXPECT_FALSE(m->unlock());  // nothing held

  ASSERT_EQ(m->lock(), WaitResult::Acquired);
  ASSERT_EQ(sameName->lock(0ms), WaitResult::Acquired);  // same mutex, same thread
  auto tryFromOtherThread = [&] {
    WaitResult r = WaitResult::Failed;
    bool unlockedOthers = true;
    std::thread([&] {
      unlockedOthers = m->unlock();
      r = m->lock(5ms);
      if (r == WaitResult::Acquired) m->unlock();
    }).join();
    EXPECT_FALSE(unlockedOthers);
    return r;
  };
  EXPECT_EQ(tryFromOtherThread(), WaitResult::Timeout);
  EXPECT_TRUE(m->unlock());
  EXPECT_EQ(tryFromOtherThread(), WaitResult::Timeout);  // one level still held
  EXPECT_TRUE(sameName->unlock());
  EXPECT_FALSE(m->unlock());
  EXPECT_EQ(tryFromOtherThread(), WaitResult::Acquired);
}

TEST_F(SyncTest, InfiniteWaitIsGrantedWhenTheOwnerThreadUnlocks) {
  auto m = NamedMutex::open("handover");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->lock(), WaitResult::Acquired);
  std::atomic<bool> released{false};
  WaitResult r = WaitResult::Failed;
  bool releasedBeforeGrant = false;
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = arvex_test::currentThreadId();
    r = m->lock();
    releasedBeforeGrant = released.load();
    m->unlock();
  });
  ASSERT_TRUE(arvex_test::waitUntilBlocked(waiting));
  released = true;
  m->unlock();
  waiter.join();
  EXPECT_EQ(r, WaitResult::Acquired);
  EXPECT_TRUE(releasedBeforeGrant);
}

TEST_F(SyncTest, StopEventEndsTheWaitOwningNothing) {
  auto m = NamedMutex::open("stoppable");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->lock(), WaitResult::Acquired);

  Event stop(true);
  WaitResult r = WaitResult::Failed;
  bool ownsAfter = true;
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = arvex_test::currentThreadId();
    r = m->lock(platform::kInfinite, &stop);
    ownsAfter = m->unlock();
  });
  ASSERT_TRUE(arvex_test::waitUntilBlocked(waiting));
  stop.set();
  waiter.join();
  EXPECT_EQ(r, WaitResult::Stopped);
  EXPECT_FALSE(ownsAfter);

  // Already set: stopped at once even though the mutex is free.
  EXPECT_TRUE(m->unlock());
  std::thread([&] { r = m->lock(platform::kInfinite, &stop); }).join();
  EXPECT_EQ(r, WaitResult::Stopped);
  EXPECT_EQ(m->lock(0ms), WaitResult::Acquired);
  EXPECT_TRUE(m->unlock());
}

#ifndef _WIN32
TEST_F(SyncTest, ProcessesNeverHoldTheMutexAtOnce) {
  const std::string counter = base_ + "/counter";
  std::ofstream(counter) << 0;
  // Enough rounds that a missing exclusion shows (the yield below widens its window),
  // few enough that a machine with other work does not stretch the test: each contended
  // lock waits for the holder to be scheduled again.
  constexpr int kChildren = 3;
  constexpr int kRounds = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(forkChild([&] {
      auto m = NamedMutex::open("devio_0x1234");
      if (!m) return 10;
      for (int i = 0; i < kRounds; ++i) {
        if (m->lock(10s) != WaitResult::Acquired) return 11;
        int value = 0;
        std::ifstream(counter) >> value;
        sched_yield();  // widen the window a missing exclusion would fall into
        std::ofstream(counter) << value + 1;
        if (!m->unlock()) return 12;
      }
      return 0;
    }));
  }
  for (pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
  int value = 0;
  std::ifstream(counter) >> value;
  EXPECT_EQ(value, kChildren * kRounds);
}

TEST_F(SyncTest, HolderThatDiesLeavesTheMutexAbandoned) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = forkChild([&] {
    auto m = NamedMutex::open("KestoTessel");
    if (!m || m->lock() != WaitResult::Acquired) return 1;
    char one = 1;
    if (write(ready[1], &one, 1) != 1) return 2;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);

  auto m = NamedMutex::open("KestoTessel");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lock(20ms), WaitResult::Timeout);  // held by the other process
  kill(holder, SIGKILL);
  waitChild(holder);
  EXPECT_EQ(m->lock(5s), WaitResult::Abandoned);
  EXPECT_TRUE(m->unlock());
  EXPECT_EQ(m->lock(0ms), WaitResult::Acquired);  // a clean unlock clears the mark
  EXPECT_TRUE(m->unlock());

  // A thread of this process that ends while holding abandons it too.
  std::thread([&] { m->lock(); }).join();
  EXPECT_EQ(m->lock(1s), WaitResult::Abandoned);
  EXPECT_TRUE(m->unlock());
}

TEST_F(SyncTest, NamedEventSetByAnotherProcessWakesTheWaiter) {
  EXPECT_FALSE(NamedEvent::signal("Global\\Quilo_1.00_GlobalShutdown"));  // nobody made it

  auto event = NamedEvent::create("Global\\Quilo_1.00_GlobalShutdown");
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->wait(10ms));
  EXPECT_EQ(NamedEvent::create("Global\\Quilo_1.00_GlobalShutdown"), nullptr);  // in use
  pid_t setter =
      forkChild([] { return NamedEvent::signal("Global\\Quilo_1.00_GlobalShutdown") ? 0 : 1; });
  EXPECT_TRUE(event->wait(5s));
  EXPECT_EQ(waitChild(setter), 0);
  EXPECT_FALSE(event->wait(0ms));  // consumed by the wait

  EXPECT_TRUE(NamedEvent::signal("Global\\Quilo_1.00_GlobalShutdown"));
  EXPECT_TRUE(NamedEvent::signal("Global\\Quilo_1.00_GlobalShutdown"));
  EXPECT_TRUE(event->wait(0ms));
  EXPECT_FALSE(event->wait(0ms));

  event.reset();
  EXPECT_FALSE(NamedEvent::signal("Global\\Quilo_1.00_GlobalShutdown"));
}

TEST_F(SyncTest, EventOfAProcessThatDiedCountsAsAbsent) {
  pid_t creator = forkChild([] {
    auto event = NamedEvent::create("left-behind");
    if (!event) return 1;
    (void)event.release();  // dies without cleaning up
    return 0;
  });
  ASSERT_EQ(waitChild(creator), 0);
  EXPECT_FALSE(NamedEvent::signal("left-behind"));
  auto event = NamedEvent::create("left-behind");
  ASSERT_TRUE(event);
  EXPECT_TRUE(NamedEvent::signal("left-behind"));
  EXPECT_TRUE(event->wait(0ms));
}

#endif  // !_WIN32

#ifdef _WIN32
namespace child = arvex_win32_test;

// The second process of the tests below: this program started again for one of these
// tests, which do nothing when run without their role.
TEST(SyncChild, DISABLED_HoldMutexUntilKilled) {
  if (child::envValue("ARVEX_TEST_ROLE") != "hold") GTEST_SKIP();
  auto m = NamedMutex::open("KestoTessel");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->lock(), WaitResult::Acquired);
  ASSERT_TRUE(NamedEvent::signal("Local\\arvex-holder-ready"));
  Sleep(INFINITE);  // until the parent terminates this process
}

TEST(SyncChild, DISABLED_LockAndExit) {
  if (child::envValue("ARVEX_TEST_ROLE") != "exit") GTEST_SKIP();
  auto m = NamedMutex::open("devio_0x1234");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->lock(), WaitResult::Acquired);
  ExitProcess(0);  // without unlocking
}

TEST_F(SyncTest, MutexHeldByAnotherProcessIsExclusiveAndAbandonedWhenItDies) {
  auto ready = NamedEvent::create("Local\\arvex-holder-ready");
  ASSERT_TRUE(ready);
  auto holder = child::startChild("SyncChild.DISABLED_HoldMutexUntilKilled", "hold");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(ready->wait(arvex_test::kPatience));  // set by the other process

  auto m = NamedMutex::open("KestoTessel");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lock(20ms), WaitResult::Timeout);
  Event stop(true);
  std::thread([&] { stop.set(); }).join();
  EXPECT_EQ(m->lock(platform::kInfinite, &stop), WaitResult::Stopped);

  ASSERT_TRUE(platform::process::terminate(*holder, 7));
  EXPECT_EQ(platform::process::wait(*holder), 7);
  EXPECT_EQ(m->lock(arvex_test::kPatience), WaitResult::Abandoned);
  EXPECT_EQ(m->lock(0ms), WaitResult::Acquired);  // recursive: the owner enters again
  EXPECT_TRUE(m->unlock());
  EXPECT_TRUE(m->unlock());
  EXPECT_EQ(m->lock(0ms), WaitResult::Acquired);  // a clean release leaves no mark
  EXPECT_TRUE(m->unlock());

  // A thread of this process that ends while holding abandons it too.
  std::thread([&] { m->lock(); }).join();
  EXPECT_EQ(m->lock(arvex_test::kPatience), WaitResult::Abandoned);
  EXPECT_TRUE(m->unlock());

  // A process that ends without unlocking abandons it as well. (Opened first: a kernel
  // mutex that nobody has open any more is gone, and the name would make a new one.)
  auto device = NamedMutex::open("devio_0x1234");
  ASSERT_TRUE(device);
  auto exiting = child::startChild("SyncChild.DISABLED_LockAndExit", "exit");
  ASSERT_TRUE(exiting);
  EXPECT_EQ(platform::process::wait(*exiting), 0);
  EXPECT_EQ(device->lock(arvex_test::kPatience), WaitResult::Abandoned);
  EXPECT_TRUE(device->unlock());
}

TEST_F(SyncTest, NamedEventIsSetByNameAndGoneWithItsWaiter) {
  const std::string name = "Global\\Quilo_1.00_GlobalShutdown";
  EXPECT_FALSE(NamedEvent::signal(name));  // nobody made it
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  EXPECT_EQ(NamedEvent::create(name), nullptr);  // in use
  EXPECT_FALSE(event->wait(10ms));
  EXPECT_TRUE(NamedEvent::signal(name));
  EXPECT_TRUE(NamedEvent::signal(name));
  EXPECT_TRUE(event->wait(0ms));
  EXPECT_FALSE(event->wait(0ms));  // several sets count once
  event.reset();
  EXPECT_FALSE(NamedEvent::signal(name));
}

TEST_F(SyncTest, ObjectPrefixGoesAfterTheNamespace) {
  const std::string saved = child::envValue("ARVEX_OBJECT_PREFIX");
  child::setEnv("ARVEX_OBJECT_PREFIX", "t1-");
  EXPECT_EQ(platform::objectName("Global\\QRPABC"), "Global\\t1-QRPABC");
  EXPECT_EQ(platform::objectName("Local\\x"), "Local\\t1-x");
  EXPECT_EQ(platform::objectName("KestoTessel"), "t1-KestoTessel");
  // Objects of two prefixes are two objects.
  auto first = NamedMutex::open("devio_0x1");
  child::setEnv("ARVEX_OBJECT_PREFIX", "t2-");
  auto second = NamedMutex::open("devio_0x1");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->lock(0ms), WaitResult::Acquired);
  WaitResult other = WaitResult::Failed;
  std::thread([&] {
    other = second->lock(0ms);
    if (other == WaitResult::Acquired) second->unlock();
  }).join();
  EXPECT_EQ(other, WaitResult::Acquired);
  EXPECT_TRUE(first->unlock());
  child::unsetEnv("ARVEX_OBJECT_PREFIX");
  EXPECT_EQ(platform::objectName("Global\\QRPABC"), "Global\\QRPABC");
  child::setEnv("ARVEX_OBJECT_PREFIX", saved);
}

TEST_F(SyncTest, WaitAnyServesAReaderWithItsStopEvent) {
  // As a device reader waits: its own auto-reset event and a manual stop event; null
  // entries are skipped as they are on Linux.
  Event data, stop(true);
  data.set();
  EXPECT_EQ(platform::waitAny({&data, nullptr, &stop}, 0ms), 0u);
  EXPECT_EQ(platform::waitAny({&data, nullptr, &stop}, 5ms), std::nullopt);
  std::thread([&] { stop.set(); }).join();
  EXPECT_EQ(platform::waitAny({&data, nullptr, &stop}, platform::kInfinite), 2u);
  EXPECT_EQ(platform::waitAny({&data, nullptr, &stop}, platform::kInfinite), 2u);  // stays set
}
#endif  // _WIN32

}  // namespace
