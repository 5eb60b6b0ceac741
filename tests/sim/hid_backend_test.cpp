// The simulated HID backend with a small echo device, and the backend selection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/sync.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/sim/raw_client.h"
#include "tests/support/wait.h"

namespace {

namespace hid = platform::hid;
using sim::SimulatedHidBackend;
using simtest::Report;
using namespace std::chrono_literals;

// Sends every output report straight back as input.
class EchoDevice final : public sim::SimDevice {
 public:
  // Two vendor collections on page 0xFF00: usage 1 with report id 0x10 and 7-byte reports, usage 2
  // with report id 0x11 and 20-byte reports, the short and long layouts that the tests below rely
  // on.
  sim::DeviceDescription describe() const override {
    sim::DeviceDescription d;
    d.vendorId = 0x1209;
    d.productId = 0x0E40;
    d.version = 0x0102;
    d.product = "Echo";
    d.serial = "E1";
    d.collections = {sim::vendorCollection(0xFF00, 1, 0x10, 7),
                     sim::vendorCollection(0xFF00, 2, 0x11, 20)};
    return d;
  }
  // The host is kept weakly and under the lock because output reports arrive on the backend's
  // threads.
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t) override {
    std::lock_guard<std::mutex> lock(m);
    host_ = host;
  }
  void onUnplugged(uint64_t) override {}
  // The host is copied under the lock and used outside it; once the host is gone, the report is
  // dropped. The echo goes back on the same plug, where the backend routes it by report id.
  void onOutputReport(uint64_t plug, size_t, std::vector<uint8_t> r) override {
    std::shared_ptr<sim::DeviceHost> h;
    {
      std::lock_guard<std::mutex> lock(m);
      h = host_.lock();
    }
    if (h) h->sendInput(plug, r);
  }

 private:
  std::mutex m;
  std::weak_ptr<sim::DeviceHost> host_;
};

// Each test gets its own backend and echo device, so plugs, paths and handles never carry over
// between tests.
class SimBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimulatedHidBackend> backend = SimulatedHidBackend::create();
  std::shared_ptr<EchoDevice> echo = std::make_shared<EchoDevice>();

  // EXPECT rather than ASSERT lets this helper return; on failure the caller gets a null device.
  std::unique_ptr<hid::Device> open(const std::string& path) {
    std::unique_ptr<hid::Device> d;
    EXPECT_EQ(backend->open(path, d), 0u);
    return d;
  }
  // Seven bytes with report id 0x10, the only report the short collection accepts.
  static Report shortReport(uint8_t tag) { return {0x10, 0xFF, tag, 0, 0, 0, 0}; }
};

TEST_F(SimBackendTest, EnumeratesCollectionsOfAPlugWithTheirCapabilities) {
  uint64_t plug = backend->plug(echo);
  std::vector<hid::CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].path, list[1].path);
  EXPECT_EQ(list[0].parentId, list[1].parentId);
  EXPECT_NE(list[0].instanceId, list[1].instanceId);
  EXPECT_EQ(list[0].attributes.vendorId, 0x1209);
  EXPECT_EQ(list[0].attributes.productId, 0x0E40);
  EXPECT_EQ(list[0].product, "Echo");
  EXPECT_EQ(list[1].serial, "E1");
  EXPECT_EQ(list[0].caps.usage, 1);
  EXPECT_EQ(list[0].caps.inputReportByteLength, 7);
  EXPECT_EQ(list[1].caps.outputReportByteLength, 20);
  EXPECT_EQ(list[1].caps.outputReportIds(), std::vector<uint8_t>{0x11});
  EXPECT_EQ(list[1].caps.outputValueCaps.size() + list[1].caps.outputButtonCaps.size(), 1u);
  // pathOf finds a plug's collection by usage page and usage, here the long one.
  EXPECT_EQ(backend->pathOf(plug, 0xFF00, 2), list[1].path);

  auto d = open(list[1].path);
  hid::Attributes a;
  std::string parent, product;
  EXPECT_EQ(d->getAttributes(a), 0u);
  EXPECT_EQ(a.versionNumber, 0x0102);
  EXPECT_EQ(d->getParentId(parent), 0u);
  EXPECT_EQ(parent, list[1].parentId);
  EXPECT_EQ(d->getProductString(product), 0u);
  EXPECT_EQ(product, "Echo");
}

// A device that restarts as another product (a receiver into its bootloader) comes back on
// the port it left; another device is on a port of its own.
TEST_F(SimBackendTest, APortStaysWithItsDeviceAcrossPlugsAndDiffersBetweenDevices) {
  // A plug is matched to its enumerated entry by its first path; "(none)" marks a plug that is not
  // listed.
  auto portOf = [&](uint64_t plug) {
    std::vector<hid::CollectionInfo> list;
    EXPECT_EQ(backend->enumerate(list), 0u);
    for (const auto& c : list) {
      if (c.path == backend->paths(plug).front()) return c.port;
    }
    return std::string("(none)");
  };
  const uint64_t first = backend->plug(echo);
  const std::string port = portOf(first);
  EXPECT_FALSE(port.empty());
  backend->unplug(first);
  // The same device object plugged again gets the port it had; a new object gets a port of its
  // own.
  const uint64_t again = backend->plug(echo);
  EXPECT_EQ(portOf(again), port);
  const uint64_t other = backend->plug(std::make_shared<EchoDevice>());
  EXPECT_NE(portOf(other), port);
  EXPECT_NE(portOf(other), "");
}

// Two plugs with an unplug between give six events, one per collection each time: two arrivals,
// then two removals in path order, then the two arrivals of the second plug.
TEST_F(SimBackendTest, HotplugComesFromItsOwnThreadInOrderWithFreshPathsPerPlug) {
  simtest::HotplugLog log(*backend);
  uint64_t first = backend->plug(echo);
  auto firstPaths = backend->paths(first);
  backend->unplug(first);
  uint64_t second = backend->plug(echo);
  auto secondPaths = backend->paths(second);
  auto events = log.waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  using K = hid::HotplugEvent::Kind;
  EXPECT_EQ(events[0].kind, K::Arrival);
  EXPECT_EQ(events[0].path, firstPaths[0]);
  EXPECT_EQ(events[2].kind, K::Removal);
  EXPECT_EQ(events[3].path, firstPaths[1]);
  EXPECT_EQ(events[4].kind, K::Arrival);
  EXPECT_EQ(events[4].path, secondPaths[0]);
  EXPECT_NE(firstPaths[0], secondPaths[0]);
  for (auto id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
  std::unique_ptr<hid::Device> stale;
  // Paths are new for each plug, so a path from the earlier plug is no longer found.
  EXPECT_EQ(backend->open(firstPaths[0], stale), hid::kErrorFileNotFound);
}

// Each open handle of a collection gets its own copy of every input report; received() records
// what the device was sent.
TEST_F(SimBackendTest, EveryHandleOfACollectionGetsItsOwnCopyOfEachReport) {
  uint64_t plug = backend->plug(echo);
  auto shortPath = backend->pathOf(plug, 0xFF00, 1);
  auto longPath = backend->pathOf(plug, 0xFF00, 2);
  auto a = open(shortPath), b = open(shortPath), l = open(longPath);
  EXPECT_EQ(backend->openHandles(shortPath), 2);
  EXPECT_EQ(backend->openHandles(), 3);

  ASSERT_EQ(a->write(shortReport(0x42), 100ms), 0u);
  Report ra, rb, rl;
  EXPECT_EQ(a->read(ra, 1000ms), 0u);
  EXPECT_EQ(b->read(rb, 1000ms), 0u);
  EXPECT_EQ(ra, shortReport(0x42));
  EXPECT_EQ(rb, ra);
  // The echo carries report id 0x10, so it reaches only handles of the short collection.
  EXPECT_EQ(l->read(rl, 20ms), hid::kErrorTimeout);  // not its report id
  EXPECT_EQ(backend->received(shortPath), std::vector<Report>{shortReport(0x42)});
  b.reset();
  EXPECT_EQ(backend->openHandles(shortPath), 1);
}

// Rejected in turn: a length of 4 instead of 7, report id 0x11 on the 0x10 collection, and a
// 20-byte report on the 7-byte collection. None of them reaches the device.
TEST_F(SimBackendTest, WritesMustHaveTheCollectionsLengthAndReportId) {
  uint64_t plug = backend->plug(echo);
  auto path = backend->pathOf(plug, 0xFF00, 1);
  auto d = open(path);
  EXPECT_EQ(d->write({0x10, 0xFF, 0, 0}, 100ms), hid::kErrorInvalidParameter);
  EXPECT_EQ(d->write({0x11, 0xFF, 0, 0, 0, 0, 0}, 100ms), hid::kErrorInvalidParameter);
  EXPECT_EQ(d->write(Report(20, 0x10), 100ms), hid::kErrorInvalidParameter);
  EXPECT_TRUE(backend->received(path).empty());
}

TEST_F(SimBackendTest, ABlockedReadEndsOnStopCloseAndUnplug) {
  uint64_t plug = backend->plug(echo);
  auto path = backend->pathOf(plug, 0xFF00, 1);

  // Each read runs on a thread of its own; the test acts once that thread is blocked.
  std::atomic<pid_t> reader{0};
  // reader is reset before each start, so waitUntilBlocked waits on the new thread and not the
  // last one. The -1ms time-out gives no time limit: each read ends only through stop, close or
  // unplug.
  auto blockedRead = [&](hid::Device& device, const platform::Event* stop) {
    reader = 0;
    return std::async(std::launch::async, [&device, stop, &reader] {
      reader = arvex_test::currentThreadId();
      Report r;
      return device.read(r, -1ms, stop);
    });
  };

  platform::Event stop(true);
  auto d = open(path);
  auto stopped = blockedRead(*d, &stop);
  ASSERT_TRUE(arvex_test::waitUntilBlocked(reader));
  stop.set();
  EXPECT_EQ(stopped.get(), hid::kErrorOperationAborted);
  EXPECT_TRUE(stop.isSet());  // left for the caller

  auto closed = blockedRead(*d, nullptr);
  ASSERT_TRUE(arvex_test::waitUntilBlocked(reader));
  d->close();
  EXPECT_EQ(closed.get(), hid::kErrorOperationAborted);

  auto e = open(path);
  auto gone = blockedRead(*e, nullptr);
  ASSERT_TRUE(arvex_test::waitUntilBlocked(reader));
  // Unplugging ends the blocked read with device-not-connected, and every later call on that
  // handle fails the same way.
  backend->unplug(plug);
  EXPECT_EQ(gone.get(), hid::kErrorDeviceNotConnected);
  Report r;
  hid::Attributes a;
  EXPECT_EQ(e->read(r, 0ms), hid::kErrorDeviceNotConnected);
  EXPECT_EQ(e->write(shortReport(1), 100ms), hid::kErrorDeviceNotConnected);
  EXPECT_EQ(e->getAttributes(a), hid::kErrorDeviceNotConnected);
}

// failNext arms one failure at one step: the first call returns the injected error and the second
// succeeds, which shows the fault is spent.
TEST_F(SimBackendTest, InjectedFaultsStrikeOnceAtEachStep) {
  using Step = SimulatedHidBackend::Step;
  uint64_t plug = backend->plug(echo);
  auto path = backend->pathOf(plug, 0xFF00, 1);
  auto d = open(path);
  struct Case {
    Step step;
    uint32_t error;
    std::function<uint32_t()> call;
  };
  hid::Attributes a;
  hid::Caps c;
  std::string s;
  std::vector<hid::CollectionInfo> list;
  std::unique_ptr<hid::Device> other;
  uint64_t sub = 0;
  const Case cases[] = {
      {Step::Enumerate, hid::kErrorNotEnoughMemory, [&] { return backend->enumerate(list); }},
      {Step::Open, hid::kErrorAccessDenied, [&] { return backend->open(path, other); }},
      {Step::Attributes, hid::kErrorGenFailure, [&] { return d->getAttributes(a); }},
      {Step::Caps, hid::kErrorInvalidHandle, [&] { return d->getCaps(c); }},
      {Step::ProductString, hid::kErrorGenFailure, [&] { return d->getProductString(s); }},
      {Step::SerialNumber, hid::kErrorGenFailure, [&] { return d->getSerialNumberString(s); }},
      {Step::ParentId, hid::kErrorFileNotFound, [&] { return d->getParentId(s); }},
      {Step::Write, hid::kErrorGenFailure, [&] { return d->write(shortReport(7), 100ms); }},
      {Step::Read, hid::kErrorSemTimeout,
       [&] {
         Report r;
         // The Write case's first call failed and sent nothing; its second succeeded and was
         // echoed, so exactly one report is waiting for the second read here.
         return d->read(r, 1000ms);  // the echo of the write above is waiting
       }},
      {Step::Subscribe, hid::kErrorInvalidParameter,
       [&] {
         uint32_t e = backend->subscribe([](const hid::HotplugEvent&) {}, sub);
         // Unsubscribing after a successful call leaves no callback behind.
         if (e == 0) backend->unsubscribe(sub);
         return e;
       }},
  };
  for (const auto& tc : cases) {
    backend->failNext(tc.step, tc.error);
    EXPECT_EQ(tc.call(), tc.error) << static_cast<int>(tc.step);
    EXPECT_EQ(tc.call(), 0u) << static_cast<int>(tc.step);
  }
  // A fault can be aimed at one path.
  backend->failNext(Step::Open, hid::kErrorSharingViolation, 1, "no-such-path");
  // The fault aims at another path, so opening the real path is untouched.
  EXPECT_EQ(backend->open(path, other), 0u);
}

TEST_F(SimBackendTest, AWriteThatNeverCompletesEndsWithTheCallersTimeOutInVirtualTime) {
  uint64_t plug = backend->plug(echo);
  auto path = backend->pathOf(plug, 0xFF00, 1);
  auto d = open(path);
  platform::VirtualClock clock;
  // The virtual clock replaces real time, so the 10-second time-out passes without waiting.
  platform::setClockForTesting(&clock);
  backend->hangNextWrites(1);
  auto pending = std::async(std::launch::async, [&] { return d->write(shortReport(1), 10000ms); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // Twenty real milliseconds without advancing the clock do not end the hung write.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  clock.advance(10000ms);
  EXPECT_EQ(pending.get(), hid::kErrorTimeout);
  // The real clock comes back before the next write, which runs on real time.
  platform::setClockForTesting(nullptr);
  EXPECT_TRUE(backend->received(path).empty());
  // Only one write hangs; the next one goes through.
  EXPECT_EQ(d->write(shortReport(2), 100ms), 0u);
}

TEST(HidBackendSelection, WithoutABackendEverythingFailsLikeAMissingLibrary) {
  auto none = hid::makeNoBackend();
  std::vector<hid::CollectionInfo> list;
  std::unique_ptr<hid::Device> d;
  uint64_t id = 1;
  // With no backend, every entry point returns the missing-library error.
  EXPECT_EQ(none->enumerate(list), hid::kErrorModNotFound);
  EXPECT_EQ(none->open("/dev/hidraw0", d), hid::kErrorModNotFound);
  EXPECT_EQ(none->subscribe([](const hid::HotplugEvent&) {}, id), hid::kErrorModNotFound);

  auto sim = SimulatedHidBackend::create();
  hid::installBackend(sim);
  EXPECT_EQ(hid::backend(), sim);
  // Installing null makes backend() return something other than the simulator again.
  hid::installBackend(nullptr);
  EXPECT_NE(hid::backend(), sim);
  EXPECT_STREQ(hid::errorText(hid::kErrorDeviceNotConnected), "device not connected");
  // A code with no text of its own gets the generic "unknown error".
  EXPECT_STREQ(hid::errorText(4242), "unknown error");
}

}  // namespace
