// The controller's jobs on a hand-made receiver, on the virtual clock: the wait for the
// bootloader, the engine ending while a job waits or a receiver stops answering, and a
// wireless update through the receiver's radio.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/dfu_controller.h"
#include "engine/dfu_lite1.h"
#include "engine/engine.h"
#include "engine/enumerator.h"
#include "platform/usb_ids.h"
#include "tests/engine/dfu/dfu_test_support.h"
#include "tests/engine/support/engine_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using enginetest::FakeReceiver;
using enginetest::PairedDevice;
using enginetest::Report;

const Report kIcp = {0x10, 0xFF, 0x80, 0xF0, 'I', 'C', 'P'};

class DfuControllerTest : public enginetest::EngineFixture {
 protected:
  // A receiver with firmware 39.02.0034 (the Tessaro's bootloader protocol) and, when asked,
  // the mouse paired as a register-protocol device.
  ROVA_HANDLE StartReceiver(bool withMouse = false) {
    auto options = ReceiverOptions(platform::usb_ids::kReceiverPid);
    receiver_ = MakeReceiver(options);
    if (withMouse) {
      PairedDevice mouse;
      mouse.speaks = 0;
      receiver_->AddDevice(mouse);
    }
    Plug(receiver_);
    engine::Timing timing;
    timing.statusSettle = 0ms;  // the status thread never waits on the clock
    Start(timing);
    EXPECT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
    // The first status refresh is over: no refresh is left to run after a job.
    EXPECT_TRUE(log_.WaitFor("DFU status refresh done"));
    return ArrivalOf(ROVA_DEVTYPE_RECEIVER);
  }
  bool Sent(const Report& r) const {
    for (const Report& q : receiver_->Requests()) {
      if (q == r) return true;
    }
    return false;
  }
  // Waits until the job (alone) waits on the clock, then moves the clock by `d`.
  void AdvanceWhileWaiting(std::chrono::milliseconds d) {
    ASSERT_TRUE(arvex_test::waitUntil([&] { return clock_.waiters() > 0; }));
    clock_.advance(d);
  }

  // Ends the engine on another thread while the clock stands still, except that a job that
  // sent "ICP" is given its short wait for the bootloader (once it waits for it). True when
  // the end came without any more time; an end that needs more is given it, so that the test
  // ends either way.
  bool EndsWithoutMoreTime(bool icpOut) {
    std::atomic<bool> ended{false};
    std::thread end([&] {
      engine_.reset();
      ended = true;
    });
    if (icpOut && log_.WaitFor("Stopped while the receiver enters its bootloader") &&
        arvex_test::waitUntil([&] { return clock_.waiters() > 0 && clock_.waitersCaughtUp(); })) {
      clock_.advance(engine::Timing().bootloaderWaitOnStop);
    }
    const bool inTime = arvex_test::waitUntil([&] { return ended.load(); });
    while (!ended) {
      if (clock_.waiters() > 0 && clock_.waitersCaughtUp()) {
        clock_.advance(1s);
      } else {
        std::this_thread::yield();
      }
    }
    end.join();
    return inTime;
  }
  // From now on the receiver answers nothing at all.
  void Silence() {
    receiver_->SetHook(
        [](const Report&) { return std::optional<std::vector<Report>>(std::vector<Report>{}); });
  }
  // The device's switch to its update mode ("OTA" in its register 0xF0).
  static bool IsSwitchToUpdateMode(const Report& q) {
    return q.size() >= 7 && q[1] == 0x01 && q[2] == 0x80 && q[3] == 0xF0 && q[4] == 'O';
  }
  // Its answer, and the device announcing itself again once restarted in its update mode.
  std::vector<Report> SwitchedAndBack(const Report& q) const {
    return {FakeReceiver::Answer(q, {}, false), receiver_->ArrivalOf(0x01)};
  }
  // Runs the clock in steps until the job has ended (or `steps` steps have passed).
  bool RunClockUntilTheJobEnds(std::chrono::milliseconds step, int steps = 200) {
    for (int i = 0; i < steps; ++i) {
      if (log_.WaitFor("DFU Thread has finished", 1, 20ms)) return true;
      clock_.advance(step);
    }
    return false;
  }

  std::shared_ptr<FakeReceiver> receiver_;
};

TEST_F(DfuControllerTest, ABootloaderThatNeverComesEndsTheJobAndTheReceiverStaysUpdatable) {
  const ROVA_HANDLE receiver = StartReceiver();
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(engine_->Dfu().StartJob(receiver, engine::kDfuForcedReceiver, image.u16()),
            ROVA_SUCCESS);
  ASSERT_TRUE(log_.WaitFor("Waiting up to 60000 ms for the bootloader"));
  EXPECT_TRUE(Sent(kIcp));
  // The bootloader may take a minute to arrive; it is waited for all that time.
  AdvanceWhileWaiting(59999ms);
  EXPECT_EQ(log_.Count("DFU Thread has finished"), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(log_.WaitFor("DFU Thread has finished"));
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u);

  // Status 3, the first milestone, then failed; no removal: the receiver never left.
  std::vector<Event> job;
  for (const Event& e : events_.Events()) {
    if (e.handle == receiver && e.code != ROVA_EVT_DEVICE_ARRIVAL) job.push_back(e);
  }
  EXPECT_EQ(job, (std::vector<Event>{{receiver, ROVA_EVT_DFU_STATUS_CHANGED, 3},
                                     {receiver, ROVA_EVT_DFU_MILESTONE, 5},
                                     {receiver, ROVA_EVT_DFU_STATUS_CHANGED, 4}}));
  ROVA_DEVICE_INFO info = Info(receiver);
  EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_FAILED);
  EXPECT_EQ(engine_->Devices().PendingReceiverUpdate(), 0u);
  EXPECT_EQ(engine_->Devices().DeviceBeingUpdated(), 0u);
  EXPECT_FALSE(engine_->Dfu().Busy());
}

// "ICP" went out: the receiver is on its way into its bootloader. The end waits a little for
// it (to restart it), not the whole minute, and says where the receiver is when it does not
// come.
TEST_F(DfuControllerTest, EndingTheEngineWhileAJobWaitsForTheBootloaderWaitsOnlyALittleForIt) {
  const ROVA_HANDLE receiver = StartReceiver();
  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(engine_->Dfu().StartJob(receiver, engine::kDfuForcedReceiver, image.u16()),
            ROVA_SUCCESS);
  ASSERT_TRUE(log_.WaitFor("Waiting up to 60000 ms for the bootloader"));
  // It is given its 1.5 s for the bootloader, and nothing more.
  EXPECT_TRUE(EndsWithoutMoreTime(true));
  EXPECT_EQ(log_.Count("DFU Thread still running, following emergency procedure"), 1u);
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u);
  EXPECT_EQ(log_.Count("it may stay in its bootloader (its application untouched) until it is "
                       "unplugged and plugged in again"),
            1u);
}

// A receiver that stops answering holds no thread of the engine past its end: whatever waits
// on it (the first enumeration reading it, a status refresh, a job asking it into its
// bootloader) gives up once the engine ends. The end needs no time on the clock but the short
// wait for a bootloader that "ICP" may have sent (1.5 s).
enum class SilentWhile { FirstEnumeration, StatusRefresh, Job };

class DfuSilentReceiverTest : public DfuControllerTest,
                              public testing::WithParamInterface<SilentWhile> {};

TEST_P(DfuSilentReceiverTest, TheEngineEndsAtOnce) {
  TempFile image("receiver.hex", SampleHex());
  if (GetParam() == SilentWhile::FirstEnumeration) {
    receiver_ = MakeReceiver(ReceiverOptions(platform::usb_ids::kReceiverPid));
    Silence();
    Plug(receiver_);
    Start();
    ASSERT_TRUE(receiver_->WaitRequests(1));
  } else {
    const ROVA_HANDLE receiver = StartReceiver();
    ASSERT_NE(receiver, 0u);
    Silence();
    const size_t before = receiver_->RequestCount();
    if (GetParam() == SilentWhile::StatusRefresh) {
      engine_->Dfu().RequestRefresh();
    } else {
      ASSERT_EQ(engine_->Dfu().StartJob(receiver, engine::kDfuForcedReceiver, image.u16()),
                ROVA_SUCCESS);
    }
    ASSERT_TRUE(receiver_->WaitRequests(before + 1));
  }
  EXPECT_TRUE(EndsWithoutMoreTime(GetParam() == SilentWhile::Job)) << LogTail(log_);
}

std::string SilentCaseName(const testing::TestParamInfo<SilentWhile>& info) {
  switch (info.param) {
    case SilentWhile::FirstEnumeration:
      return "FirstEnumeration";
    case SilentWhile::StatusRefresh:
      return "StatusRefresh";
    case SilentWhile::Job:
      return "Job";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Silent, DfuSilentReceiverTest,
                         testing::Values(SilentWhile::FirstEnumeration, SilentWhile::StatusRefresh,
                                         SilentWhile::Job),
                         SilentCaseName);

TEST_F(DfuControllerTest, AWirelessUpdateGoesOverTheAirInAcknowledgedPackets) {
  const ROVA_HANDLE receiver = StartReceiver(true);
  const ROVA_HANDLE mouse = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  std::vector<std::array<uint8_t, 16>> packets;
  std::mutex mutex;
  int refusedOnce = 0;
  receiver_->SetHook([&](const Report& q) -> std::optional<std::vector<Report>> {
    if (IsSwitchToUpdateMode(q)) return SwitchedAndBack(q);
    if (q[1] != 0x01 || q[2] != 0x82 || q[3] != 0xE2) return std::nullopt;
    std::lock_guard lock(mutex);
    std::array<uint8_t, 16> packet;
    std::copy_n(q.begin() + 4, 16, packet.begin());
    packets.push_back(packet);
    uint8_t status = packet[0] & engine::CDFULite1::kToggle;
    if (packets.size() == 3 && refusedOnce++ == 0) status ^= engine::CDFULite1::kToggle;
    if (packet[0] & engine::CDFULite1::kLastPacket) status |= engine::CDFULite1::kStatusSignature;
    return std::vector<Report>{FakeReceiver::Answer(q, {status, 0, 0}, true)};
  });
  std::string image(40, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
  TempFile file("mouse.bin", image);
  ASSERT_EQ(engine_->Dfu().StartJob(mouse, engine::kDfuForcedWireless, file.u16()), ROVA_SUCCESS);
  // The packet that was not acknowledged goes again after the ping delay.
  for (int step = 0; step < 100 && !log_.WaitFor("DFU Thread has finished", 1, 20ms); ++step) {
    clock_.advance(100ms);
  }
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);

  // 40 bytes: three packets of 15, the last padded; the third sent twice.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0][0], 0x00);
  EXPECT_EQ(packets[1][0], 0x01);
  EXPECT_EQ(packets[2][0], 0x02);
  EXPECT_EQ(packets[3], packets[2]);
  EXPECT_EQ(packets[1][1], 15);
  EXPECT_EQ(packets[2][10], 39);
  EXPECT_EQ(packets[2][11], 0xFF);
  EXPECT_TRUE(Sent({0x10, 0xFF, 0x80, 0xF0, 'L', 'T', 0x01}));
  EXPECT_TRUE(Sent({0x10, 0xFF, 0x80, 0xF0, 'X', 'I', 'T'}));
  EXPECT_TRUE(Sent({0x10, 0x01, 0x80, 0xF0, 'O', 'T', 'A'}));
  // Each packet and its answer are in the log, as every command to a device is.
  EXPECT_EQ(log_.Count("DVC-SETCMD [Index 01 Addr e2]"), 4u);
  EXPECT_EQ(log_.Count("DVC-RESCMD [Index 01 Addr e2]"), 4u);
  std::vector<uint32_t> milestones;
  for (const Event& e : events_.Events()) {
    if (e.code == ROVA_EVT_DFU_MILESTONE) {
      EXPECT_EQ(e.handle, mouse);
      milestones.push_back(e.param);
    }
  }
  EXPECT_EQ(milestones, (std::vector<uint32_t>{0, 2, 10, 3, 4}));
  EXPECT_EQ(events_.Events().back(), (Event{mouse, ROVA_EVT_DFU_STATUS_CHANGED, 6}));
  EXPECT_EQ(Info(receiver).DFUStatus, ROVA_DFU_STATUS_UPTODATE);
}

// The device restarts into its update mode after the switch; nothing goes to it before
// it has announced itself again (its link was up all along, which tells nothing).
TEST_F(DfuControllerTest, AWirelessUpdateWaitsForTheDeviceToAnnounceItselfInItsUpdateMode) {
  StartReceiver(true);
  const ROVA_HANDLE mouse = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  std::atomic<int> packets{0}, early{0};
  std::atomic<bool> announced{false};
  receiver_->SetHook([&](const Report& q) -> std::optional<std::vector<Report>> {
    if (IsSwitchToUpdateMode(q)) return std::vector<Report>{FakeReceiver::Answer(q, {}, false)};
    if (q[1] != 0x01 || q[2] != 0x82 || q[3] != 0xE2) return std::nullopt;
    ++packets;
    if (!announced) ++early;
    uint8_t status = q[4] & engine::CDFULite1::kToggle;
    if (q[4] & engine::CDFULite1::kLastPacket) status |= engine::CDFULite1::kStatusSignature;
    return std::vector<Report>{FakeReceiver::Answer(q, {status, 0, 0}, true)};
  });
  TempFile file("mouse.bin", std::string(40, 'x'));
  ASSERT_EQ(engine_->Dfu().StartJob(mouse, engine::kDfuForcedWireless, file.u16()), ROVA_SUCCESS);
  ASSERT_TRUE(arvex_test::waitUntil([&] { return Sent({0x10, 0xFF, 0x81, 0xF0, 0, 0, 0}); }));
  AdvanceWhileWaiting(19000ms);  // within the 20 s the device is given
  EXPECT_EQ(log_.Count("DFU Thread has finished"), 0u);

  announced = true;
  receiver_->Send(receiver_->ArrivalOf(0x01));
  ASSERT_TRUE(RunClockUntilTheJobEnds(100ms));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  EXPECT_EQ(packets, 3);
  EXPECT_EQ(early, 0);  // none went before the device was back
}

// With the default of unlimited attempts, a device that never acknowledges a packet does
// not hold the job for ever: a packet is given up after the time the device is given to
// show up in its update mode.
TEST_F(DfuControllerTest, AWirelessPacketNeverAcknowledgedEndsTheJob) {
  StartReceiver(true);
  const ROVA_HANDLE mouse = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  receiver_->SetHook([&](const Report& q) -> std::optional<std::vector<Report>> {
    if (IsSwitchToUpdateMode(q)) return SwitchedAndBack(q);
    if (q[1] != 0x01 || q[2] != 0x82 || q[3] != 0xE2) return std::nullopt;
    const uint8_t other = (q[4] & engine::CDFULite1::kToggle) ^ engine::CDFULite1::kToggle;
    return std::vector<Report>{FakeReceiver::Answer(q, {other, 0, 0}, true)};
  });
  TempFile file("mouse.bin", std::string(40, 'x'));
  ASSERT_EQ(engine_->Dfu().StartJob(mouse, engine::kDfuForcedWireless, file.u16()), ROVA_SUCCESS);
  ASSERT_TRUE(RunClockUntilTheJobEnds(500ms));
  EXPECT_EQ(log_.Count(Finished(ROVA_GENERIC_DFU_ERROR)), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count(":: DFU :: Packet not acknowledged after"), 1u);
  EXPECT_TRUE(Sent({0x10, 0xFF, 0x80, 0xF0, 'X', 'I', 'T'}));
  EXPECT_EQ(events_.Events().back(), (Event{mouse, ROVA_EVT_DFU_STATUS_CHANGED, 4}));
  EXPECT_FALSE(engine_->Dfu().Busy());
}

TEST_F(DfuControllerTest, AWirelessUpdateStopsWhenTheBatteryIsLow) {
  auto options = ReceiverOptions(platform::usb_ids::kReceiverPid);
  receiver_ = MakeReceiver(options);
  PairedDevice weak;
  weak.speaks = 0;
  weak.batteryLevel = 20;  // battery code 2
  receiver_->AddDevice(weak);
  Plug(receiver_);
  engine::Timing timing;
  timing.statusSettle = 0ms;
  Start(timing);
  ASSERT_TRUE(log_.WaitFor("DFU status refresh done"));
  const ROVA_HANDLE mouse = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  ASSERT_EQ(Info(mouse).Battery, 2);
  TempFile file("mouse.bin", std::string(40, 'x'));
  ASSERT_EQ(engine_->Dfu().StartJob(mouse, engine::kDfuForcedWireless, file.u16()), ROVA_SUCCESS);
  ASSERT_TRUE(log_.WaitFor("DFU Thread has finished"));
  EXPECT_EQ(log_.Count(Finished(ROVA_LOW_BATTERY)), 1u);
  const auto events = events_.Events();
  EXPECT_NE(Find(events, Is(mouse, ROVA_EVT_DFU_BATTERY_CHECK, 1)), events.size());
  // The update is still there to be done once the battery allows it.
  EXPECT_EQ(events.back(), (Event{mouse, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_AVAILABLE}));
  EXPECT_FALSE(Sent({0x10, 0x01, 0x80, 0xF0, 'O', 'T', 'A'}));
}

}  // namespace
