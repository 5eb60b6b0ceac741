#include "platform/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/wait.h"

using namespace std::chrono_literals;
using platform::Event;
using platform::NamedEvent;
using platform::NamedMutex;
using WaitResult = platform::NamedMutex::WaitResult;

namespace {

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

  // A manual-reset event answers isSet() without looking at its descriptor, which must
  // still agree for those who poll it.
  auto readable = [](const Event& e) {
    pollfd p{e.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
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

TEST_F(SyncTest, RecursivePerThreadAndExclusiveAcrossThreads) {
  auto m = NamedMutex::open("Global\\QRP\\\\?\\hid#vid_1209");
  auto sameName = NamedMutex::open("Global\\QRP\\\\?\\hid#vid_1209");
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

}  // namespace
