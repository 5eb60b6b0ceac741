// The protocol engine: retries, software ids, compare positions, abandon, the receiver
// workaround and the classification of incoming reports.
#include <future>
#include <map>
#include <thread>

#include "devio/feature0000_root.h"
#include "devio/feature0003_firmware_info.h"
#include "devio/feature0020_config_change.h"
#include "platform/clock.h"
#include "tests/device/device_fixture.h"
#include "tests/device/receiver_link.h"

namespace devtest {
namespace {

using devio::IFeature0020ConfigChange;

class EngineTest : public DeviceTest {
 protected:
  // A device with its features loaded and its first ping done, so that the next command
  // goes out alone.
  void readyDevice(const sim::MouseConfig& config = {}) {
    makeDevice(config);
    ASSERT_FALSE(device->features().empty());
    cookies = feature<IFeature0020ConfigChange>(0x0020);
    ASSERT_NE(cookies, nullptr);
    uint16_t ignored;
    ASSERT_TRUE(cookies->GetCookie(&ignored));
  }
  // A report the mouse sends by itself, once the Device has classified it.
  void sendAndWait(const Report& report) {
    const size_t from = reports->count();
    mouse->sendUnsolicited(report);
    ASSERT_TRUE(
        reports->waitFor([&](const ReportLog::Entry& e) { return startsWith(e, report); }, from));
  }
  std::shared_ptr<IFeature0020ConfigChange> cookies;
};

TEST_F(EngineTest, BusyAnswersAreRetriedAfterAPing) {
  readyDevice();
  sim::MouseFaults busy;
  busy.busyCommands = 2;
  setFaults(busy);
  const size_t pings = writes->pings();
  uint16_t cookie = 1;
  ASSERT_TRUE(cookies->GetCookie(&cookie));
  EXPECT_EQ(cookie, 0);
  EXPECT_GE(writes->pings(), pings + 1);
}

TEST_F(EngineTest, HardDeviceErrorIsNotRetried) {
  readyDevice();
  std::vector<uint8_t> answer;
  const size_t before = writes->count();
  // Function 9 of the feature set does not exist: an invalid-function error (7).
  EXPECT_FALSE(device->sendSynchronousCommand({0x10, 0xFF, 1, 0x90, 0, 0, 0}, answer, 0, {}));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error7);
  EXPECT_EQ(writes->count(), before + 1);
}

// Another program answered with our software id: the engine pings with the id least seen
// in foreign answers (the highest on a tie) and sends under it.
TEST_F(EngineTest, AnswerWithOurSwidMakesTheEngineSwitchAfterAPing) {
  const struct { unsigned ours, expected; } cases[] = {{12, 15}, {15, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    stack->manager()->swid(c.ours);
    readyDevice();
    ASSERT_EQ(device->swid(), c.ours);
    // Someone else's answer to GetCookie under our id, while we wait for nothing (its
    // cookie tells it from our own answer, whose report may still be on its way to us).
    sendAndWait({0x10, 0xFF, 4, static_cast<uint8_t>(c.ours), 0x5A, 0x5A, 0});
    const size_t before = writes->count();
    uint16_t cookie;
    ASSERT_TRUE(cookies->GetCookie(&cookie));
    auto w = writes->reports();
    ASSERT_EQ(w.size(), before + 2);
    EXPECT_EQ(w[before][2], 0);  // the ping
    EXPECT_EQ(w[before][3], 0x10 | c.expected);
    EXPECT_EQ(w[before + 1][3], c.expected);
    EXPECT_EQ(device->swid(), c.expected);
  }
}

TEST_F(EngineTest, LateDuplicateOfOurAnswerCausesASwitch) {
  readyDevice();
  sim::MouseFaults dup;
  dup.duplicateAnswer = 1;
  setFaults(dup);
  uint16_t cookie;
  const size_t from = reports->count();
  ASSERT_TRUE(cookies->GetCookie(&cookie));
  // The copy arrives after the exchange ended: another program's answer under our id.
  ASSERT_TRUE(reports->waitFor(
      [](const ReportLog::Entry& e) { return e.type == devio::IDevice::OtherSoftware; }, from));
  ASSERT_TRUE(cookies->GetCookie(&cookie));
  EXPECT_EQ(device->swid(), 15u);
}

TEST_F(EngineTest, ForeignCookieWriteIsReportedAndKeepsOurSwid) {
  readyDevice();
  struct Log : devio::Subscriber<IFeature0020ConfigChange::ConfigReport> {
    void onCookieSet(unsigned swid, unsigned short cookie) override {
      seen.update([&](auto& all) { all.emplace_back(swid, cookie); });
    }
    arvex_test::Watched<std::vector<std::pair<unsigned, unsigned short>>> seen;
  } log;
  ASSERT_TRUE(log.subscribe(device->feature_by_id(0x0020), devio::Delivery::Immediate));
  mouse->sendUnsolicited({0x10, 0xFF, 4, 0x13, 0xBE, 0xEF, 0});
  ASSERT_TRUE(log.seen.waitFor([](const auto& all) { return !all.empty(); }));
  const auto seen = log.seen.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 3u);
  EXPECT_EQ(seen[0].second, 0xBEEF);
  EXPECT_EQ(device->swid(), 12u);
}

// An answer whose byte at a compare position differs does not count: the exchange times
// out and is retried.
TEST_F(EngineTest, WrongPingEchoTimesOutAndThePingIsRetried) {
  readyDevice();
  sim::MouseFaults faults;
  faults.dropAnswer = 1;     // the command times out, so the retry pings first
  faults.corruptAnswer = 2;  // and that ping's echo is wrong
  setFaults(faults);
  const size_t pings = writes->pings();
  const auto start = std::chrono::steady_clock::now();
  uint16_t cookie;
  EXPECT_TRUE(cookies->GetCookie(&cookie));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // two time-outs
  EXPECT_EQ(writes->pings(), pings + 2);
}

TEST_F(EngineTest, MismatchAtAComparePositionTimesOutAndRetries) {
  readyDevice();
  sim::MouseFaults corrupt;
  corrupt.corruptAnswer = 1;
  setFaults(corrupt);
  const size_t pings = writes->pings();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(feature<devio::IFeature0000Root>(0)->Ping(0x5A));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // one time-out
  // Feature0000Root::Ping itself, then the engine's ping before the resend.
  EXPECT_EQ(writes->pings(), pings + 3);
}

TEST_F(EngineTest, AllAttemptsUsedGiveNoResponse) {
  stack->timings.retries = 2;
  stack->timings.answer_timeout_ms = 20;
  readyDevice();
  sim::MouseFaults mute;
  mute.busyCommands = 1000;
  setFaults(mute);
  uint16_t cookie;
  EXPECT_FALSE(cookies->GetCookie(&cookie));
  EXPECT_EQ(devio::error_record().err, devio::NoResponse);
  // The device stays usable.
  setFaults({});
  EXPECT_TRUE(cookies->GetCookie(&cookie));
}

TEST_F(EngineTest, AbandonFailsTheWaitingCallAtOnce) {
  stack->timings.answer_timeout_ms = 5000;
  readyDevice();
  sim::MouseFaults drop;
  drop.dropAnswer = 1;
  setFaults(drop);
  const size_t before = writes->count();
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] {
    uint16_t cookie;
    bool ok = cookies->GetCookie(&cookie);
    return std::make_pair(ok, devio::error_record().err);
  });
  // Abandoned once the command went out, while it waits for the answer that never comes.
  ASSERT_TRUE(arvex_test::waitUntil([&] { return writes->count() > before; }));
  device->abandon();
  const auto [ok, err] = call.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, devio::Abandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  const size_t after = writes->count();
  uint16_t cookie;
  EXPECT_FALSE(cookies->GetCookie(&cookie));
  EXPECT_EQ(devio::error_record().err, devio::Abandoned);
  EXPECT_EQ(writes->count(), after);
}

// A command that finds its transport's handle invalid reopens it, which ends and joins the
// old handle's read thread; reports keep being classified meanwhile: the engine opens its
// transport before it takes the read lock, never under it.
TEST_F(EngineTest, ReportsAreClassifiedWhileACommandReopensItsTransport) {
  readyDevice();
  const std::string longPath = collectionPath(2);
  auto bus = stack->bus();
  bus->query_remove(longPath);  // the system closes one collection's handle
  ASSERT_TRUE(bus->flush(arvex_test::kPatience));

  // While the command reopens that collection, a report arrives on the other one.
  const Report probe = {0x10, 0xFF, 4, 0x13, 0x77, 0x77, 0};
  std::atomic<int> probe_result{-1};
  stack->backend()->setOpenHook([&](const std::string& path) {
    if (path != longPath || probe_result != -1) return;
    const size_t from = reports->count();
    mouse->sendUnsolicited(probe);
    const bool classified =
        reports->waitFor([&](const ReportLog::Entry& e) { return startsWith(e, probe); }, from);
    probe_result = classified ? 1 : 0;
  });
  uint16_t cookie = 1;
  EXPECT_TRUE(cookies->GetCookie(&cookie));
  stack->backend()->setOpenHook(nullptr);
  EXPECT_EQ(probe_result, 1);
  EXPECT_EQ(cookie, 0);
}

// The virtual clock, telling which threads wait on it: a test knows that a thread has fixed
// its deadline, so that moving the clock cannot shift it.
class WaitWatchingClock : public platform::Clock {
 public:
  time_point now() const override { return time.now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& done) override {
    mark(+1);
    const bool result = time.waitUntil(lock, cv, deadline, done);
    mark(-1);
    return result;
  }
  bool waiting(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    auto it = waits_.find(thread);
    return it != waits_.end() && it->second > 0;
  }
  platform::VirtualClock time;

 private:
  void mark(int step) {
    std::lock_guard lock(mutex_);
    waits_[std::this_thread::get_id()] += step;
  }
  mutable std::mutex mutex_;
  std::map<std::thread::id, int> waits_;
};

// The engine and the mouse on a virtual clock: a test that needs answers to arrive in a
// given order around the engine's time-outs moves the time itself, so a busy machine cannot
// reorder them.
class VirtualTimeEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock);  // before any thread of the stack looks at it
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    mouse.reset();
    platform::setClockForTesting(nullptr);
  }
  WaitWatchingClock clock;
};

// A receiver that answers one command late: the stale answer arrives while the retry
// ping waits, the workaround switches on, flushes after every command and the call
// succeeds; the next connect switches it off.
TEST_F(VirtualTimeEngineTest, ReceiverWorkaroundRecoversFromAStaleAnswer) {
  std::shared_ptr<ReceiverLink> link;
  stack->wrapTransport = [&](std::shared_ptr<devio::IHardwareDevice> hwdev) {
    link = ReceiverLink::over(hwdev);
    return link;
  };
  readyDevice();
  ASSERT_NE(link, nullptr);
  sim::MouseFaults late;
  late.delayAnswer = 1;
  late.delay = 150ms;   // beyond the 100 ms time-out
  late.dropAnswer = 2;  // the retry ping's answer never comes
  setFaults(late);
  const int answers = mouse->answersSent();
  const size_t pings = writes->pings();
  std::promise<std::thread::id> caller;
  auto call = std::async(std::launch::async, [&] {
    caller.set_value(std::this_thread::get_id());
    uint16_t cookie = 7;
    const bool ok = cookies->GetCookie(&cookie);
    return std::make_pair(ok, cookie);
  });
  const std::thread::id engine = caller.get_future().get();
  // The mouse holds its answer back until 150 ms; the engine waits until 100 ms.
  ASSERT_TRUE(arvex_test::waitUntil(
      [&] { return mouse->answersSent() == answers + 1 && clock.waiting(engine); }));
  clock.time.advance(100ms);
  // Timed out, the engine pings; the mouse drops that answer, and the ping waits until
  // 200 ms, while the first answer comes at 150 ms.
  ASSERT_TRUE(arvex_test::waitUntil([&] {
    return writes->pings() == pings + 1 && mouse->answersSent() == answers + 2 &&
           clock.waiting(engine);
  }));
  clock.time.advance(50ms);
  const auto [ok, cookie] = call.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(cookie, 0);
  EXPECT_TRUE(device->brb_active());
  // The flush: a root "get protocol" request with ping byte 0, after the command.
  bool flushed = false;
  for (const auto& w : writes->reports()) {
    flushed = flushed || (w[1] == 0 && w[2] == 0 && w[3] >> 4 == 1 && w[6] == 0);
  }
  EXPECT_TRUE(flushed);

  // Every answer still on its way (the flush's, a short report) has come in once a short
  // report sent after it has: the collection's reader keeps their order. The link comes
  // back so soon after that report that its connect waits for the deferral.
  sendAndWait({0x10, 0xFF, 4, 0x00, 0, 0, 0});
  link->linkAgain();
  drain();
  clock.time.advance(std::chrono::milliseconds(stack->timings.connect_deferral_ms));
  ASSERT_TRUE(pump([&] { return !device->brb_active(); }));
}

TEST_F(EngineTest, IncomingReportsAreClassified) {
  readyDevice();
  const size_t from = reports->count();
  const struct {
    Report report;
    int type;
  } cases[] = {
      {{0x10, 0x01, 0x41, 0x04, 0, 0, 0}, devio::IDevice::Notification},  // receiver
      {{0x11, 0xFF, 4, 0x00, 0, 0, 0}, devio::IDevice::Notification},     // swid 0
      {{0x10, 0x03, 4, 0x0C, 0, 0, 0}, devio::IDevice::NotProcessed},     // other index
      {{0x10, 0xFF, 0, 0x13, 0, 0, 0}, devio::IDevice::OtherSoftware},    // protocol check
      {{0x10, 0xFF, 4, 0x03, 0, 0, 0}, devio::IDevice::OtherSoftware},
  };
  for (const auto& c : cases) sendAndWait(c.report);
  // A failed read reaches the Device as an empty report: too short to decode.
  stack->backend()->failNext(sim::SimulatedHidBackend::Step::Read,
                             platform::hid::kErrorInvalidParameter, 1, collectionPath(1));
  mouse->sendUnsolicited({0x10, 0xFF, 4, 0x04, 0, 0, 0});
  ASSERT_TRUE(reports->waitFor([](const ReportLog::Entry& e) { return e.report.empty(); }));

  auto entries = reports->entries.get();
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(from));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ReportLog::Entry& e) {
      return startsWith(e, cases[i].report);
    });
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->type, cases[i].type);
  }
  auto failed = std::find_if(entries.begin(), entries.end(),
                             [](const ReportLog::Entry& e) { return e.report.empty(); });
  EXPECT_EQ(failed->type, devio::IDevice::NotProcessed);
  EXPECT_EQ(failed->error, platform::hid::kErrorInvalidParameter);
  EXPECT_EQ(device->swid(), 12u);
}

// Error answers complete the exchange they answer; a Qorp 1.0 error from index 0x00 also
// answers a command sent to 0xFF.
TEST_F(EngineTest, ErrorReportsAnswerTheirCommand) {
  readyDevice();
  sim::MouseFaults drop;
  drop.dropAnswer = 1;  // the mouse's own answer
  setFaults(drop);
  // Answers the register read below as a receiver would, from index 0x00, as soon as it is
  // written.
  struct Responder : devio::Subscriber<devio::IDevice::WriteReport> {
    void onWriteReport(std::vector<devio::Byte> w, devio::ErrorCode, unsigned) override {
      if (w.size() >= 4 && w[2] == 0x81)
        mouse->sendUnsolicited({0x10, 0x00, 0x8F, 0x81, w[3], 3, 0});
    }
    std::shared_ptr<sim::SimulatedMouse> mouse;
  } responder;
  responder.mouse = mouse;
  ASSERT_TRUE(responder.subscribe(device, devio::Delivery::Immediate));
  std::vector<uint8_t> answer;
  EXPECT_FALSE(device->sendSynchronousCommand({0x10, 0xFF, 0x81, 0x02, 0, 0, 0}, answer, 0, {}));
  EXPECT_EQ(devio::error_record().err, devio::Qrp10Error3);
  EXPECT_EQ(devio::error_record().sys, 3u);
}

}  // namespace
}  // namespace devtest
