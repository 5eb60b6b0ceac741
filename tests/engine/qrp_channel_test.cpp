// The register command channel over the simulated HID backend and a hand-made receiver:
// requests and matching, retries, contention, time-outs on the virtual clock, the named lock,
// and what happens to a command when the channel or the device goes away.
#include "engine/qrp_channel.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <thread>

#include "engine/qrp_status.h"
#include "platform/usb_ids.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/engine/support/fake_receiver.h"
#include "tests/engine/support/log_capture.h"

namespace {

using enginetest::Eventually;
using enginetest::FakeReceiver;
using enginetest::Report;
using namespace std::chrono_literals;

// Fixture for the channel tests. SetUp installs clock_, so every wait the channel makes moves only
// when a test calls clock_.advance. log_ records the engine log for the line counts the tests
// check.
class ChannelTest : public testing::Test {
 protected:
  void SetUp() override { platform::setClockForTesting(&clock_); }
  // Channels go first, while the backend, the fake they opened and the virtual clock still exist.
  // The clock is uninstalled last, so no later test sees it.
  void TearDown() override {
    channels_.clear();
    backend_.reset();
    fake_.reset();
    platform::setClockForTesting(nullptr);
  }

  // Plugs a fake receiver (manual: the test answers every request itself).
  void Plug(bool autoAnswer, bool longFirst = false) {
    // The fake gets the same virtual clock as the channel. With autoAnswer false, each request
    // waits in the fake until the test reads it with NextRequest and answers it with Send.
    FakeReceiver::Options o{platform::usb_ids::kReceiverPid};
    o.autoAnswer = autoAnswer;
    o.longFirst = longFirst;
    o.clock = &clock_;
    fake_ = FakeReceiver::Create(o);
    // A fresh backend per plug; plug_ names the fake for paths() and unplug(). Calling Plug again
    // replaces fake_ and backend_, so channels on the old ones must be cleared first, as the busy
    // test does between its rounds.
    backend_ = sim::SimulatedHidBackend::create();
    plug_ = backend_->plug(fake_);
  }

  // A channel on every collection of the fake, in the backend's order, started.
  engine::CQRPDevice& Channel(engine::Timing timing = {}) {
    // Both callbacks append under mutex_ because the test thread reads notifications_ and
    // disconnected_ too; tests lock mutex_ before reading them.
    auto channel = std::make_unique<engine::CQRPDevice>(
        timing,
        [this](const Report& r) {
          std::lock_guard lock(mutex_);
          notifications_.push_back(r);
        },
        [this](const std::string& path) {
          std::lock_guard lock(mutex_);
          disconnected_.push_back(path);
        });
    // Collections are added in the backend's order, and that order decides which one is the first,
    // as the slot-zero test relies on.
    for (const auto& path : backend_->paths(plug_)) {
      std::unique_ptr<platform::hid::Device> d;
      EXPECT_EQ(backend_->open(path, d), 0u);
      platform::hid::Caps caps;
      d->getCaps(caps);
      std::string parent;
      d->getParentId(parent);
      engine::CQRPDevice::CollectionInfo info;
      info.parentKey = parent;
      info.path = path;
      info.usage = caps.usage;
      // Only the first input report id of each collection is passed on.
      info.reportId = caps.inputReportIds().front();
      info.inputLength = caps.inputReportByteLength;
      info.outputLength = caps.outputReportByteLength;
      EXPECT_TRUE(channel->AddCollection(std::move(d), info));
    }
    EXPECT_TRUE(channel->Start());
    // channels_ owns the channel, so the returned reference stays valid until channels_ is
    // cleared, either in a test or in TearDown.
    channels_.push_back(std::move(channel));
    return *channels_.back();
  }

  // Waits until the one command thread sleeps on the virtual clock, then moves it on.
  void AdvanceWhenWaiting(std::chrono::microseconds d) {
    // An advance made before the command thread is parked would pass before its wait starts.
    // waiters() == 1 shows exactly one thread is waiting on clock_.
    ASSERT_TRUE(Eventually([&] { return clock_.waiters() == 1; }));
    clock_.advance(d);
  }

  platform::VirtualClock clock_;
  std::shared_ptr<FakeReceiver> fake_;
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  uint64_t plug_ = 0;
  std::vector<std::unique_ptr<engine::CQRPDevice>> channels_;
  std::mutex mutex_;
  std::vector<Report> notifications_;
  std::vector<std::string> disconnected_;
  enginetest::LogCapture log_;
};

// With autoAnswer the fake replies at once, so these calls run on the test thread without
// std::async.
TEST_F(ChannelTest, RegisterSetAndGetRoundTripThroughTheRightCollections) {
  Plug(true);
  auto& ch = Channel();
  // The fake offers three collections, and Channel added each of them.
  EXPECT_EQ(ch.CollectionsPresent(), 3u);

  const uint8_t flags[3] = {0x00, 0x01, 0x00};
  EXPECT_EQ(ch.SetRegister(0xFF, 0x00, flags, 3), 0);
  std::vector<uint8_t> payload;
  EXPECT_EQ(ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, payload), 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{0x00, 0x01, 0x00}));
  // A long register is asked through slot 0 with the long get sub-id; the parameter is echoed.
  EXPECT_EQ(ch.GetRegister(0xFF, 0xB5, 16, {0x03, 0, 0}, payload), 0);
  ASSERT_EQ(payload.size(), 16u);
  EXPECT_EQ(payload[0], 0x03);
  EXPECT_EQ(payload[1], 0xA1);

  // Short requests are seven bytes: report id 0x10, device index 0xFF, sub-id, address, then three
  // bytes. A set carries its data (0x80), a short get carries zeros (0x81), and a long get carries
  // its parameter (0x83).
  const auto sent = fake_->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Report{0x10, 0xFF, 0x80, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(sent[1], (Report{0x10, 0xFF, 0x81, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(sent[2], (Report{0x10, 0xFF, 0x83, 0xB5, 0x03, 0x00, 0x00}));

  // Sixteen bytes go in a long report.
  const uint8_t packet[16] = {1, 2, 3};
  EXPECT_EQ(ch.SetRegister(0xFF, 0xE2, packet, 16), 0);
  // Twenty bytes: four header bytes plus the sixteen of payload, sent with the long set sub-id
  // 0x82.
  EXPECT_EQ(fake_->Requests().back().size(), 20u);
  EXPECT_EQ(fake_->Requests().back()[2], 0x82);
  // No collection carries a 5-byte payload.
  EXPECT_EQ(ch.SetRegister(0xFF, 0x00, packet, 5), engine::qrp::kErrCollection);
}

// With the long collection plugged first, a three-byte get keeps the short get sub-id but goes out
// through that first collection.
TEST_F(ChannelTest, GetsGoThroughSlotZeroWhicheverCollectionCameFirst) {
  Plug(true, /*longFirst=*/true);
  auto& ch = Channel();
  std::vector<uint8_t> payload;
  EXPECT_EQ(ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, payload), 0);
  const auto sent = fake_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 20u);  // the long collection's length, with the short get sub-id
  // 0x11 is the report id of the long collection here, where the short requests above used 0x10.
  EXPECT_EQ(sent[0][0], 0x11);
  EXPECT_EQ(sent[0][2], 0x81);
}

// Error code 7 is busy (see QrpStatusText(7) below). One request plus three retries makes four:
// with three busy answers the fourth request is answered and succeeds, and with four busy answers
// the last one is returned.
TEST_F(ChannelTest, BusyIsRetriedThreeTimesHalfASecondApart) {
  for (const int busyAnswers : {3, 4}) {
    SCOPED_TRACE(busyAnswers);
    Plug(false);
    auto& ch = Channel();
    const auto start = clock_.now();
    // The command blocks on the manual fake, so it runs on another thread while this one plays the
    // receiver.
    auto result = std::async(std::launch::async, [&] {
      std::vector<uint8_t> p;
      return ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p);
    });
    // Busy lines are counted from this starting count, since the log spans both rounds.
    const size_t before = log_.Count(" Device busy");
    for (int i = 0; i < busyAnswers; ++i) {
      auto req = fake_->NextRequest();
      ASSERT_TRUE(req);
      // Each answer comes 2 ms after its request. That is above the 1.0 ms contention threshold
      // the contention tests show, so the answer is taken at once.
      clock_.advance(2ms);
      fake_->Send(FakeReceiver::Error(*req, 7));
      if (i == 3) break;  // the fourth busy answer is the result
      // The (i+1)-th busy line since the start means the channel has handled this answer and is
      // going into its half-second wait before retrying.
      ASSERT_TRUE(log_.WaitFor(" Device busy", before + i + 1));
      AdvanceWhenWaiting(500ms);
    }
    if (busyAnswers == 3) {
      auto req = fake_->NextRequest();
      ASSERT_TRUE(req);
      clock_.advance(2ms);
      fake_->Send(FakeReceiver::Answer(*req, {0, 1, 0}, false));
      EXPECT_EQ(result.get(), 0);
    } else {
      EXPECT_EQ(result.get(), engine::qrp::kErrBusy);
    }
    EXPECT_EQ(fake_->RequestCount(), 4u);
    // Three half-second waits plus four 2 ms answers make 1508 ms on the virtual clock, the same
    // in both rounds.
    EXPECT_EQ(clock_.now() - start, 3 * 500ms + 4 * 2ms);
    // Cleared before the next round's Plug replaces the fake and backend this channel uses.
    channels_.clear();
  }
}

// Each of the four requests waits 3000 ms with no answer; the command ends after the fourth wait,
// 12000 ms after it began.
TEST_F(ChannelTest, ASilentDeviceGivesNotRespondingAfterFourWaits) {
  Plug(false);
  auto& ch = Channel();
  const auto start = clock_.now();
  auto result = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p);
  });
  for (size_t i = 1; i <= 4; ++i) {
    // The i-th request must have gone out before its wait is moved on.
    ASSERT_TRUE(fake_->WaitRequests(i));
    AdvanceWhenWaiting(3000ms);
  }
  EXPECT_EQ(result.get(), engine::qrp::kErrNotResponding);
  EXPECT_EQ(fake_->RequestCount(), 4u);
  EXPECT_EQ(clock_.now() - start, 4 * 3000ms);
  EXPECT_EQ(log_.Count(" Device doesn't respond!!"), 4u);
  // Not responding reaches the host as the general device error.
  EXPECT_EQ(engine::MapQrpStatus(engine::qrp::kErrNotResponding), ROVA_DEVICE_ERROR);
}

// A copy of another program's answer arrives almost at once; the real one follows.
TEST_F(ChannelTest, AnAnswerFasterThanTheThresholdWaitsForTheRealOne) {
  Plug(false);
  auto& ch = Channel();
  auto result = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    const int r = ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p);
    return std::make_pair(r, p);
  });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  clock_.advance(500us);
  fake_->Send(FakeReceiver::Answer(*req, {0xAA, 0, 0}, false));
  // 500 us is 5 tenths of a millisecond, under the 10-tenth threshold, so the answer is held as a
  // possible copy. The log prints the elapsed tenths and both reports in hex.
  ASSERT_TRUE(
      log_.WaitFor("Contention Error ( 5 ms (x10) - Command 10 FF 81 00 00 00 00 - Response 10 FF "
                   "81 00 AA 00 00)"));
  // The second answer arrives after the clock has moved 100 ms and is the one taken. The threshold
  // is unchanged because a real answer did follow.
  AdvanceWhenWaiting(100ms);
  fake_->Send(FakeReceiver::Answer(*req, {0xBB, 0, 0}, false));
  const auto [status, payload] = result.get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(payload[0], 0xBB);  // the second answer is the one used
  EXPECT_EQ(log_.Count("Contention problem properly detected and fixed"), 1u);
  EXPECT_EQ(ch.ContentionThresholdTenths(), 10);
}

// Every answer comes after 100 us, under the threshold, and no second answer follows. Each round
// waits 500 ms, then keeps the first answer as a false positive.
TEST_F(ChannelTest, AFastAnswerWithoutASecondIsUsedAndTheThresholdDrops) {
  Plug(false);
  auto& ch = Channel();
  for (int round = 0; round < 6; ++round) {
    auto result = std::async(std::launch::async, [&] {
      std::vector<uint8_t> p;
      const int r = ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p);
      return std::make_pair(r, p);
    });
    auto req = fake_->NextRequest();
    ASSERT_TRUE(req);
    clock_.advance(100us);
    fake_->Send(FakeReceiver::Answer(*req, {0xAA, 0, 0}, false));
    // Counts all contention lines so far, so round n waits for its own line.
    ASSERT_TRUE(log_.WaitFor("Contention Error", round + 1));
    AdvanceWhenWaiting(500ms);
    const auto [status, payload] = result.get();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(payload[0], 0xAA);
  }
  // The 1.0 ms and 0.9 ms thresholds each appear in exactly one round's log line, so the threshold
  // falls between false positives. After six rounds it rests at 5 tenths.
  EXPECT_EQ(
      log_.Count("Qorp contention false positive error detected (Idx:0xFF. Threshold:1.0 ms)."),
      1u);
  EXPECT_EQ(log_.Count("Threshold:0.9 ms"), 1u);
  EXPECT_EQ(log_.Count("The command was successful. We can use the response we already got"), 6u);
  EXPECT_EQ(ch.ContentionThresholdTenths(), 5);  // never below half a millisecond
}

// With no performance counter the elapsed time is not measured. The answer sent without any clock
// advance is taken, and no contention is logged.
TEST_F(ChannelTest, WithoutAPerformanceCounterEveryMatchingAnswerIsTakenAtOnce) {
  Plug(false);
  engine::Timing t;
  t.performanceCounter = false;
  auto& ch = Channel(t);
  auto result = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p);
  });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  fake_->Send(FakeReceiver::Answer(*req, {1, 2, 3}, false));
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(log_.Count("Contention Error"), 0u);
}

// Matching: device index, sub-id, address and the leading non-zero parameters; an error
// report answers only the command it names.
TEST_F(ChannelTest, OnlyTheMatchingAnswerOrErrorEndsTheCommand) {
  // The request is for address 0xF1 with parameters 01 02 03. Three near misses arrive before the
  // real answer, and the command must pass over all of them.
  Plug(false);
  auto& ch = Channel();
  auto result = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    const int r = ch.GetRegister(0xFF, 0xF1, 3, {0x01, 0x02, 0x03}, p);
    return std::make_pair(r, p);
  });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  clock_.advance(2ms);
  // An error report (sub-id 0x8F) naming a short get of address 0xF0 with code 7. The address
  // differs, so the report is not this command's.
  Report otherRegisterError = {0x10, 0xFF, 0x8F, 0x81, 0xF0, 0x07, 0};
  Report otherIndex = FakeReceiver::Answer(*req, {1, 2, 3}, false);
  // The same answer, but from device index 0x01 instead of 0xFF.
  otherIndex[1] = 0x01;
  // The second parameter differs. All three parameters are non-zero, so each one is compared.
  Report otherParam = FakeReceiver::Answer(*req, {1, 9, 3}, false);
  for (const Report& r : {otherRegisterError, otherIndex, otherParam}) fake_->Send(r);
  Report match = FakeReceiver::Answer(*req, {1, 2, 3}, false);
  fake_->Send(match);
  const auto [status, payload] = result.get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));

  // The error report naming this command is its answer; the code is the device's.
  auto failed = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p);
  });
  req = fake_->NextRequest();
  ASSERT_TRUE(req);
  clock_.advance(2ms);
  // Device error code 0x05 ends the command as kErrTooManyDevices.
  fake_->Send(FakeReceiver::Error(*req, 0x05));
  EXPECT_EQ(failed.get(), engine::qrp::kErrTooManyDevices);
  EXPECT_EQ(engine::MapQrpStatus(engine::qrp::kErrTooManyDevices), ROVA_TOO_MANY_DEVICES);
}

// The hook answers only gets of address 0x00, with a 16-byte long answer. The caller asked for
// three bytes and gets the first three.
TEST_F(ChannelTest, AnswersAreCutToWhatTheCallerAskedFor) {
  Plug(true);
  fake_->SetHook([](const Report& q) -> std::optional<std::vector<Report>> {
    if (q[3] != 0x00) return std::nullopt;
    return std::vector<Report>{FakeReceiver::Answer(q, std::vector<uint8_t>(16, 0xEE), true)};
  });
  auto& ch = Channel();
  std::vector<uint8_t> payload;
  EXPECT_EQ(ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, payload), 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{0xEE, 0xEE, 0xEE}));
  std::array<uint8_t, 3> status{};
  std::array<uint8_t, 16> packet{};
  // A five-byte answer to the long write fills only the three status bytes.
  fake_->SetHook([](const Report& q) -> std::optional<std::vector<Report>> {
    return std::vector<Report>{FakeReceiver::Answer(q, {7, 8, 9, 10, 11}, false)};
  });
  EXPECT_EQ(ch.LongCommandWrite(1, packet, status), 0);
  EXPECT_EQ(status, (std::array<uint8_t, 3>{7, 8, 9}));
}

// A late answer to a command that already gave up reaches nobody, and the next command is
// answered by its own answer.
TEST_F(ChannelTest, ALateAnswerAfterTheTimeOutIsHarmless) {
  // With retries at 0, a single 3000 ms wait ends the first command.
  Plug(false);
  engine::Timing t;
  t.retries = 0;
  auto& ch = Channel(t);
  auto first = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p);
  });
  auto late = fake_->NextRequest();
  ASSERT_TRUE(late);
  AdvanceWhenWaiting(3000ms);
  EXPECT_EQ(first.get(), engine::qrp::kErrNotResponding);
  // This answer for address 0x02 comes after its command gave up. The next command, for address
  // 0x00, must still get its own answer {4, 5, 6}.
  fake_->Send(FakeReceiver::Answer(*late, {0, 9, 0}, false));

  auto second = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    const int r = ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p);
    return std::make_pair(r, p);
  });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  clock_.advance(2ms);
  fake_->Send(FakeReceiver::Answer(*req, {4, 5, 6}, false));
  const auto [status, payload] = second.get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{4, 5, 6}));
}

// Stopping ends the waiting command with kErrDeviceRemoval, and a command made after the stop is
// refused with kErrDeviceStopping.
TEST_F(ChannelTest, StoppingOrUnpluggingEndsAWaitingCommand) {
  Plug(false);
  auto& ch = Channel();
  auto stopped = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p);
  });
  ASSERT_TRUE(fake_->NextRequest());
  ch.Stop();
  EXPECT_EQ(stopped.get(), engine::qrp::kErrDeviceRemoval);
  std::vector<uint8_t> p;
  EXPECT_EQ(ch.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, p), engine::qrp::kErrDeviceStopping);

  // A second channel on the same fake, which is still plugged. Unplugging ends its command with
  // kChannelStopped, and the disconnect callback receives at least one path.
  auto& again = Channel();
  auto unplugged = std::async(std::launch::async, [&] {
    std::vector<uint8_t> q;
    return again.GetRegister(0xFF, 0x02, 3, {0, 0, 0}, q);
  });
  ASSERT_TRUE(fake_->NextRequest());
  backend_->unplug(plug_);
  EXPECT_EQ(unplugged.get(), engine::qrp::kChannelStopped);
  std::lock_guard lock(mutex_);
  EXPECT_FALSE(disconnected_.empty());
}

// The 0x41 and 0x4A reports reach the dispatcher in arrival order; the 0x81 answer, which has no
// command waiting, does not.
TEST_F(ChannelTest, NotificationsReachTheDispatcherInOrderAndAnswersDoNot) {
  Plug(true);
  auto& ch = Channel();
  fake_->Send({0x10, 0x01, 0x41, 0x0C, 0x02, 0xA2, 0x40});
  fake_->Send({0x10, 0xFF, 0x4A, 0x01, 0x00, 0, 0});
  fake_->Send({0x10, 0xFF, 0x81, 0x00, 0, 0, 0});  // a stray answer: dropped
  std::vector<uint8_t> p;
  // The get's answer follows the three sent reports, so by the time it returns the reader has
  // passed them. The dispatcher may still be behind, hence Eventually.
  EXPECT_EQ(ch.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p), 0);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex_);
    return notifications_.size() == 2;
  }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(notifications_[0][2], 0x41);
  EXPECT_EQ(notifications_[1][2], 0x4A);
}

TEST_F(ChannelTest, AQueueOfAHundredNotificationsDropsTheRest) {
  Plug(true);
  engine::Timing t;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Built here rather than by Channel(), so that its callback can block on released; the
  // disconnect callback is null.
  auto channel = std::make_unique<engine::CQRPDevice>(
      t,
      [&](const Report&) {
        released.wait();  // the dispatcher is held back while the queue fills
        std::lock_guard lock(mutex_);
        notifications_.emplace_back();
      },
      nullptr);
  for (const auto& path : backend_->paths(plug_)) {
    std::unique_ptr<platform::hid::Device> d;
    backend_->open(path, d);
    platform::hid::Caps caps;
    d->getCaps(caps);
    channel->AddCollection(std::move(d), {"key", path, caps.usage, caps.inputReportIds().front(),
                                          caps.inputReportByteLength, caps.outputReportByteLength});
  }
  ASSERT_TRUE(channel->Start());
  // 150 notifications from device index 1, each numbered in byte 3.
  for (int i = 0; i < 150; ++i) fake_->Send({0x10, 0x01, 0x07, static_cast<uint8_t>(i), 0, 0, 0});
  // An answer after them shows the reader has handed all 150 on.
  std::vector<uint8_t> p;
  EXPECT_EQ(channel->GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p), 0);
  // Released only after the answer, so every notification was offered while the dispatcher was
  // blocked.
  release.set_value();
  // A hundred were queued behind the one the dispatcher may already have taken; the rest
  // were dropped.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex_);
    return notifications_.size() >= 100;
  }));
  // Stop comes before mutex_ is locked here, because the callback takes mutex_ too.
  channel->Stop();
  std::lock_guard lock(mutex_);
  EXPECT_LE(notifications_.size(), 101u);
}

// A second process through fork: Linux only for now.
#ifndef _WIN32
// The channel takes its turn under the receiver's named lock: while another channel or
// another process holds it, a command with no time to wait gives up with -5 and waits
// longer next time.
TEST_F(ChannelTest, CommandsTakeTurnsUnderTheReceiversNamedLock) {
  // first holds the named lock while its command waits on the manual fake; second, with no time to
  // wait for the lock, fails at once.
  Plug(false);
  auto& first = Channel();
  engine::Timing impatient;
  impatient.mutexWait = 0ms;
  auto& second = Channel(impatient);
  EXPECT_EQ(first.MutexName(), second.MutexName());
  EXPECT_EQ(first.MutexName().rfind("Global\\QRP", 0), 0u);

  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> p;
    return first.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p);
  });
  auto req = fake_->NextRequest();
  ASSERT_TRUE(req);
  std::vector<uint8_t> p;
  EXPECT_EQ(second.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p), engine::qrp::kErrContention);
  // A failed take raises this channel's lock wait limit to 2000 ms for its next command.
  EXPECT_EQ(second.MutexWaitLimit(), 2000ms);
  EXPECT_EQ(log_.Count(" ERROR Timeout."), 1u);
  EXPECT_EQ(fake_->RequestCount(), 1u);  // nothing was written meanwhile
  clock_.advance(2ms);
  fake_->Send(FakeReceiver::Answer(*req, {1, 2, 3}, false));
  EXPECT_EQ(pending.get(), 0);

  // Another process holds the lock.
  auto& third = Channel(impatient);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const std::string name = first.MutexName();
  // The child opens the same named lock, takes it within 5 s, reports L or F through fromChild,
  // and holds it until the parent writes to toChild, then unlocks. _exit skips the test
  // framework's exit handling in the forked copy.
  const pid_t child = fork();
  if (child == 0) {
    auto m = platform::NamedMutex::open(name);
    char c =
        m && m->lock(std::chrono::milliseconds(5000)) == platform::NamedMutex::WaitResult::Acquired
            ? 'L'
            : 'F';
    (void)!write(fromChild[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    if (m) m->unlock();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  // third has no time to wait and the child holds the lock, so third fails as second did, and its
  // limit also rises to 2000 ms.
  EXPECT_EQ(third.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p), engine::qrp::kErrContention);
  EXPECT_EQ(third.MutexWaitLimit(), 2000ms);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child's exit means the lock was unlocked before third tries again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The answer must come from the fake, so this command runs on another thread.
  auto after = std::async(std::launch::async, [&] {
    std::vector<uint8_t> q;
    return third.GetRegister(0xFF, 0x00, 3, {0, 0, 0}, q);
  });
  req = fake_->NextRequest();
  ASSERT_TRUE(req);
  clock_.advance(2ms);
  fake_->Send(FakeReceiver::Answer(*req, {1, 2, 3}, false));
  EXPECT_EQ(after.get(), 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}
#endif

TEST_F(ChannelTest, CollectionsBeyondThreeOrOfAnotherUsageAreRefused) {
  Plug(true);
  engine::CQRPDevice ch({}, nullptr, nullptr);
  const auto path = backend_->paths(plug_).front();
  // The same path is opened four times as usage-1 collections with report ids 0 to 3; only the
  // first three are accepted.
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<platform::hid::Device> d;
    ASSERT_EQ(backend_->open(path, d), 0u);
    EXPECT_EQ(ch.AddCollection(std::move(d), {"key", path, 1, static_cast<uint8_t>(i), 7, 7}),
              i < 3);
  }
  std::unique_ptr<platform::hid::Device> d;
  ASSERT_EQ(backend_->open(path, d), 0u);
  engine::CQRPDevice other({}, nullptr, nullptr);
  // Usage 3 is refused and logged, so other holds no collection.
  EXPECT_FALSE(other.AddCollection(std::move(d), {"key", path, 3, 0x12, 7, 7}));
  EXPECT_EQ(log_.Count("Unknown QRP Usage [3]. Collection cannot be used."), 1u);
  EXPECT_EQ(ch.CollectionsPresent(), 7u);
  EXPECT_EQ(other.CollectionsPresent(), 0u);
}

// The lock's name grows with the device's identity; a very long one still makes a lock that
// every channel of that device shares.
TEST_F(ChannelTest, AVeryLongDeviceIdentityStillNamesOneLock) {
  Plug(true);
  // Both channels are given this same 5000-character parent key.
  const std::string key(5000, 'k');
  std::vector<std::unique_ptr<engine::CQRPDevice>> both;
  for (int i = 0; i < 2; ++i) {
    auto ch = std::make_unique<engine::CQRPDevice>(engine::Timing{}, nullptr, nullptr);
    for (const auto& path : backend_->paths(plug_)) {
      std::unique_ptr<platform::hid::Device> d;
      ASSERT_EQ(backend_->open(path, d), 0u);
      platform::hid::Caps caps;
      d->getCaps(caps);
      ASSERT_TRUE(ch->AddCollection(std::move(d),
                                    {key, path, caps.usage, caps.inputReportIds().front(),
                                     caps.inputReportByteLength, caps.outputReportByteLength}));
    }
    ASSERT_TRUE(ch->Start());
    both.push_back(std::move(ch));
  }
  // 5010 characters: ten more than the key, the length of the Global\QRP prefix checked in the
  // named-lock test.
  EXPECT_EQ(both[0]->MutexName().size(), 10u + key.size());
  EXPECT_EQ(both[0]->MutexName(), both[1]->MutexName());
  std::vector<uint8_t> p;
  // The second channel's command goes through while the first channel, which shares the lock,
  // still exists.
  EXPECT_EQ(both[1]->GetRegister(0xFF, 0x00, 3, {0, 0, 0}, p), 0);
}

// Codes without a text, 0 among them, read QRP Status Unknown. 0 still maps to success, and
// unknown device codes such as 253 map to the general device error.
TEST(QrpStatus, TextsAndMapping) {
  EXPECT_STREQ(engine::QrpStatusText(7), "QRP_ERR_BUZY");
  EXPECT_STREQ(engine::QrpStatusText(-9), "QRP_ERR_LINK_LOSS");
  EXPECT_STREQ(engine::QrpStatusText(0), "QRP Status Unknown");
  EXPECT_STREQ(engine::QrpStatusText(253), "QRP Status Unknown");
  EXPECT_STREQ(engine::QrpStatusText(-10), "QRP Status Unknown");
  EXPECT_EQ(engine::MapQrpStatus(0), ROVA_SUCCESS);
  EXPECT_EQ(engine::MapQrpStatus(-9), ROVA_LINK_LOSS);
  EXPECT_EQ(engine::MapQrpStatus(7), ROVA_DEVICE_ERROR);
  EXPECT_EQ(engine::MapQrpStatus(253), ROVA_DEVICE_ERROR);
}

}  // namespace
