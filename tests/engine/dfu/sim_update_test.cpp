// Receiver updates through the engine's C functions only, against the simulated receiver
// (its bootloader, flash model and fault knobs), on the real clock. A few updates run at the
// receiver's default timing, its USB frame pace; the others use answers without latency and
// short mode changes. The engine's time-outs are long where nothing should time out (a busy
// machine may stall a thread), and short only where a case reaches them, never waited
// through at their full length.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine/dfu_hooks.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "platform/registry.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/engine/dfu/dfu_test_support.h"
#include "tests/engine/dfu/sim_update_fixture.h"
#include "tests/engine/support/receiver_timing.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using engine::recordText;
using enginetest::EventRecorder;
using enginetest::KnobTiming;
using enginetest::LogCapture;
using enginetest::Relaxed;

TEST_F(DfuSimTest, ForcedUpdateInApplicationModeReportsEveryStepAndTheReceiverComesBackUpdated) {
  // The receiver's default timing: its USB frame pace.
  const ROVA_HANDLE receiver = Start("", Relaxed(false));
  ASSERT_NE(receiver, 0u);
  const size_t before = host_.events.Events().size();
  TempFile image("receiver.hex", SampleHex());

  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0), 1, kJobPatience));
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_NE(back, 0u);

  std::vector<Event> all = host_.events.Events();
  const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const size_t inProgress = Find(events, Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, 3));
  const size_t initializing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 5));
  const size_t bootloader = Find(events, [&](const Event& e) {
    const auto info = host_.Arrived(e.handle);
    return e.code == ROVA_EVT_DEVICE_ARRIVAL && info && info->DevType == ROVA_DEVTYPE_BOOTLOADER;
  });
  const size_t erasing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 6));
  const size_t programming = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 1));
  const size_t firstPercent = Find(events, Is(receiver, ROVA_EVT_DFU_PROGRESS, 1));
  const size_t lastPercent = Find(events, Is(receiver, ROVA_EVT_DFU_PROGRESS, 100));
  const size_t written = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 3));
  const size_t finishing = Find(events, Is(receiver, ROVA_EVT_DFU_MILESTONE, 8));
  const size_t done = Find(events, Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, 6));
  const size_t removal = Find(events, Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0));
  const size_t returned = Find(events, Is(back, ROVA_EVT_DEVICE_ARRIVAL, 0));
  const std::vector<size_t> order = {inProgress,  initializing, bootloader,  erasing,
                                     programming, firstPercent, lastPercent, written,
                                     finishing,   done,         removal,     returned};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    ASSERT_LT(order[i], order[i + 1])
        << "step " << i << " of the update, in " << testing::PrintToString(events);
  }
  EXPECT_EQ(MilestonesOf(events), (std::vector<uint32_t>{5, 6, 1, 3, 8}));
  EXPECT_EQ(ProgressOf(events), OneToHundred());  // 1,919 lines: 1 % per 19, never above 100
  // The receiver was not reported gone while it was being updated: only at the job's end
  // (its paired mouse went with it, and that is reported as it happens).
  std::vector<Event> removals;
  for (const Event& e : host_.events.Of(ROVA_EVT_DEVICE_REMOVAL)) {
    if (e.handle == receiver) removals.push_back(e);
  }
  EXPECT_EQ(removals, (std::vector<Event>{{receiver, ROVA_EVT_DEVICE_REMOVAL, 0}}));

  ROVA_DEVICE_INFO info{};
  EXPECT_FALSE(Rova_GetDeviceInfo(receiver, &info));
  ASSERT_TRUE(Rova_GetDeviceInfo(back, &info));
  EXPECT_EQ(recordText(info.FW), "RQR_039_002_00034");
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
  EXPECT_EQ(receiver_->flash(), sample_firmware::makeReceiverFlash());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
}

TEST_F(DfuSimTest, OnlyOneOfTwoRacingUpdatesStartsAndNothingDisturbsIt) {
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  const ROVA_HANDLE mouse = host_.WaitArrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  TempFile image("receiver.hex", SampleHex());

  std::atomic<bool> go{false};
  ROVASTATUS answers[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = Rova_ForceDFU(receiver, image.u16().c_str());
    });
  }
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::min(answers[0], answers[1]), ROVA_SUCCESS);
  EXPECT_EQ(std::max(answers[0], answers[1]), ROVA_DFU_IN_PROGRESS);

  // While the job runs, everything that would disturb it is refused.
  EXPECT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_DFU_IN_PROGRESS);
  EXPECT_EQ(Rova_DisconnectDevice(mouse), ROVA_DFU_IN_PROGRESS);
  EXPECT_EQ(Rova_OpenPairingLock(receiver), ROVA_DFU_IN_PROGRESS);
  EXPECT_TRUE(log_.WaitFor("Unpair a device while DFU is in progress."));

  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  EXPECT_EQ(host_.events.Of(ROVA_EVT_DFU_STATUS_CHANGED).back(),
            (Event{receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_DONE}));
  EXPECT_EQ(host_.events.Of(ROVA_EVT_DFU_MILESTONE).size(), 5u);  // one job's
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

// A package that cannot be used leaves the receiver as it was: still there under its handle
// (no removal is reported for it), marked failed, never sent into its bootloader, and ready
// for the next update.
TEST_F(DfuSimTest, APackageThatCannotBeUsedLeavesTheReceiverKnownAndUpdatable) {
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  std::string corrupt = SampleHex();
  corrupt[corrupt.find(':', 100) + 20] ^= 0x01;  // one data digit: the checksum disagrees
  TempFile badImage("corrupt.hex", corrupt);
  const std::u16string missing = engine::toUtf16(badImage.str() + ".missing");

  size_t jobs = 0;
  for (const std::u16string& path : {missing, badImage.u16()}) {
    SCOPED_TRACE(engine::toUtf8(path));
    const size_t before = host_.events.Events().size();
    ASSERT_EQ(Rova_ForceDFU(receiver, path.c_str()), ROVA_SUCCESS);
    ASSERT_TRUE(WaitJobEnd(++jobs));
    EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), jobs);
    const auto all = host_.events.Events();
    const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(events, (std::vector<Event>{{receiver, ROVA_EVT_DFU_STATUS_CHANGED, 3},
                                          {receiver, ROVA_EVT_DFU_STATUS_CHANGED, 4}}));
    ROVA_DEVICE_INFO info{};
    ASSERT_TRUE(Rova_GetDeviceInfo(receiver, &info));
    EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_FAILED);
    EXPECT_FALSE(receiver_->inBootloader());
  }
  EXPECT_EQ(log_.Count(":: DFU :: Firmware package could not be read"), 2u);
  EXPECT_EQ(log_.Count("Initializing DFU "), 0u);

  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(3));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  EXPECT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0)));
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

// A host that starts the next job as soon as it hears that the last one failed, from its
// own thread, while the last job's worker is still tidying up: the start waits for that
// worker instead of being refused as if a job were running (a refusal nobody reports the
// end of left the tool waiting for ever).
TEST_F(DfuSimTest, ANextJobStartedAsTheLastOneEndsIsTaken) {
  const ROVA_HANDLE receiver = Start(Quick(""), KnobTiming("ignore-icp"));
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());
  sim::ReceiverSetup setup;
  std::string error;
  ASSERT_TRUE(sim::parseReceiverKnobs("ignore-icp", setup, &error)) << error;
  receiver_->setFaults(setup.faults);

  std::thread next;
  std::atomic<int> nextStatus{-1};
  host_.React([&](ROVA_HANDLE h, ROVA_EVENT event, uint32_t param) {
    if (h != receiver || event != ROVA_EVT_DFU_STATUS_CHANGED || param != ROVA_DFU_STATUS_FAILED ||
        next.joinable()) {
      return;
    }
    receiver_->setFaults({});
    next = std::thread([&] { nextStatus = Rova_ForceDFU(receiver, image.u16().c_str()); });
    // The worker is held here, in its end's event, until the new start waits for it.
    EXPECT_TRUE(log_.WaitFor("the last job is ending; the new one waits for it"));
  });
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(2));
  host_.React({});
  next.join();
  EXPECT_EQ(nextStatus, ROVA_SUCCESS);
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

TEST_F(DfuSimTest, TheApiRefusesWhatItCannotDo) {
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  TempFile image("receiver.hex", SampleHex());
  EXPECT_EQ(Rova_Initialize(&Host::Callback, &host_), ROVA_NOT_SUPPORTED);

  EXPECT_EQ(Rova_ForceDFU(receiver, nullptr), ROVA_NOT_SUPPORTED);
  EXPECT_EQ(log_.Count("Forced DFU requested on [Gaming Tessel receiver [0] - 8A3C5E01] - params "
                       "[FW File [], Silent?[Yes], ForceOldest?[NO], ForceCrash?[NO]]"),
            1u);
  EXPECT_EQ(Rova_ForceDFU(0x00123456, image.u16().c_str()), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("Forced DFU requested on"), 1u);  // an unknown handle is not logged
  EXPECT_EQ(Rova_ForceDFU(ROVA_GENERIC_RECEIVER, image.u16().c_str()), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("Forced DFU requested on [Generic Receiver - ]"), 1u);
  EXPECT_EQ(Rova_DisconnectDevice(receiver), ROVA_NOT_SUPPORTED);
  EXPECT_EQ(Rova_DisconnectDevice(0x01123456), ROVA_INVALID_HANDLE);
  EXPECT_EQ(Rova_OpenPairingLock(0x00123456), ROVA_INVALID_HANDLE);
  EXPECT_EQ(log_.Count("DFU Thread has finished"), 0u);  // no job ran
  EXPECT_FALSE(receiver_->inBootloader());

  // Events of a code the host may not know are still delivered, and logged as unknown.
  engine::Engine::Process().Dispatcher().Send(receiver, 12, 7);
  EXPECT_EQ(host_.events.Events().back(), (Event{receiver, 12, 7}));
  EXPECT_EQ(log_.Count(engine::format("UNKNOWN EVENT 12 - Device:0x%X - Param:0x7", receiver)), 1u);
}

// A collection whose reads fail is read no more, but a command waiting for its answer on
// the other collection still gets it.
TEST_F(DfuSimTest, AReadErrorOnOneCollectionLeavesTheOthersCommandToItsAnswer) {
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  ASSERT_NE(receiver, 0u);
  const uint64_t plug = backend_->plugOf(*receiver_).value();
  const std::string shortPath = backend_->pathOf(plug, 0xFF00, 1);
  const std::string longPath = backend_->pathOf(plug, 0xFF00, 2);
  sim::ReceiverFaults slow = faults_;
  slow.latency = 300ms;  // the answer leaves while the other collection breaks
  receiver_->setFaults(slow);
  const size_t written = backend_->received(shortPath).size();

  std::atomic<int> status{-1};
  std::thread open([&] { status = Rova_OpenPairingLock(receiver); });
  EXPECT_TRUE(
      enginetest::Eventually([&] { return backend_->received(shortPath).size() > written; }));
  backend_->breakReads(longPath, platform::hid::kErrorGenFailure);
  open.join();
  EXPECT_EQ(status, ROVA_SUCCESS) << LogTail(log_);
  EXPECT_EQ(log_.Count(" QRPThread pCol Error detected [31]"), 1u);
  EXPECT_EQ(log_.Count("Device doesn't respond"), 0u);
}

// ---- Every bootloader fault of the simulated receiver ----

struct KnobCase {
  const char* name;
  const char* knob;  // set once the receiver is up, so its counts start with the job
  ROVASTATUS status;
  enum End {
    SameReceiver,    // it never left: same handle, failed, updatable again
    Normal,          // it came back in application mode (firmware: `firmware`)
    Bootloader,      // it came back in its bootloader
    BootloaderStays  // it never left its bootloader
  } end;
  const char* firmware = "";
};

void PrintTo(const KnobCase& c, std::ostream* os) {
  *os << c.knob;
}

class DfuKnobTest : public DfuSimTest, public testing::WithParamInterface<KnobCase> {};

TEST_P(DfuKnobTest, EndsInItsStatusAndASecondJobThenSucceeds) {
  const KnobCase& c = GetParam();
  const ROVA_HANDLE receiver = Start(Quick(""), KnobTiming(c.knob));
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());
  sim::ReceiverSetup setup;
  std::string error;
  ASSERT_TRUE(sim::parseReceiverKnobs(Quick(c.knob), setup, &error)) << error;
  receiver_->setFaults(setup.faults);

  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(c.status)), 1u) << LogTail(log_);
  const uint32_t dfuStatus =
      c.status == ROVA_SUCCESS ? ROVA_DFU_STATUS_DONE : ROVA_DFU_STATUS_FAILED;
  EXPECT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, dfuStatus)));

  ROVA_HANDLE target = 0;
  switch (c.end) {
    case KnobCase::SameReceiver: {
      target = receiver;
      ROVA_DEVICE_INFO info{};
      ASSERT_TRUE(Rova_GetDeviceInfo(receiver, &info));
      EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_FAILED);
      EXPECT_FALSE(receiver_->inBootloader());
      break;
    }
    case KnobCase::Normal: {
      target = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
      ASSERT_NE(target, 0u);
      EXPECT_EQ(recordText(host_.Arrived(target)->FW), c.firmware);
      break;
    }
    case KnobCase::Bootloader:
      target = host_.WaitArrival(ROVA_DEVTYPE_BOOTLOADER, 2);
      ASSERT_NE(target, 0u);
      EXPECT_TRUE(receiver_->inBootloader());
      break;
    case KnobCase::BootloaderStays: {
      target = host_.WaitArrival(ROVA_DEVTYPE_BOOTLOADER, 1);
      ROVA_DEVICE_INFO info{};
      EXPECT_TRUE(Rova_GetDeviceInfo(target, &info));
      EXPECT_TRUE(receiver_->inBootloader());
      break;
    }
  }
  // A receiver that left is reported removed once, at the job's end; one that stayed is not.
  size_t removed = 0;
  for (const Event& e : host_.events.Of(ROVA_EVT_DEVICE_REMOVAL)) removed += e.handle == receiver;
  EXPECT_EQ(removed, c.end == KnobCase::SameReceiver ? 0u : 1u);
  if (c.end != KnobCase::SameReceiver) {
    EXPECT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DEVICE_REMOVAL, 0)));
  }

  // The fault is mended; the next update goes through from wherever the receiver is.
  sim::ReceiverSetup mended;
  ASSERT_TRUE(sim::parseReceiverKnobs(Quick(""), mended, &error));
  receiver_->setFaults(mended.faults);
  const size_t receiversBefore = host_.Arrivals(ROVA_DEVTYPE_RECEIVER);
  ASSERT_EQ(Rova_ForceDFU(target, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(2));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), c.status == ROVA_SUCCESS ? 2u : 1u)
      << LogTail(log_);
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, receiversBefore + 1);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), "RQR_039_002_00034");
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
}

constexpr const char* kOld = "RQR_039_002_00021";
constexpr const char* kNew = "RQR_039_002_00034";

INSTANTIATE_TEST_SUITE_P(
    Sim, DfuKnobTest,
    testing::Values(
        // The bootloader never comes: nothing else is sent, the receiver keeps its handle.
        KnobCase{"IgnoreIcp", "ignore-icp", ROVA_DEVICE_ERROR, KnobCase::SameReceiver},
        // An image the bootloader's window cannot hold is refused before the erase: the
        // receiver restarts its untouched firmware.
        KnobCase{"BadWindow", "bad-window", ROVA_RESOURCE_ERROR, KnobCase::Normal, kOld},
        KnobCase{"WindowRefused", "wrong-answer=window", ROVA_RESOURCE_ERROR, KnobCase::Normal,
                 kOld},
        KnobCase{"EraseRefused", "wrong-answer=erase", ROVA_GENERIC_DFU_ERROR, KnobCase::Normal,
                 kOld},
        // No answer to the erase is taken as done; this one was not done, so the image
        // written over the old one fails its check.
        KnobCase{"EraseUnanswered", "no-answer=erase", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"EraseLate", "late-answer=erase", ROVA_SUCCESS, KnobCase::Normal, kNew},
        // A bootloader that echoes no data answers the buffer clear with the very bytes of
        // the erase that is still unanswered: the clear's answer is still its own.
        KnobCase{"EraseLateBareAnswers", "bare-answers,late-answer=erase", ROVA_SUCCESS,
                 KnobCase::Normal, kNew},
        KnobCase{"ClearRefused", "wrong-answer=clear:3", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"ClearLate", "late-answer=clear:3", ROVA_GENERIC_DFU_ERROR, KnobCase::Bootloader},
        KnobCase{"WriteRefused", "wrong-answer=write:20", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"WriteUnanswered", "no-answer=write:20", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"WriteLate", "late-answer=write:20", ROVA_GENERIC_DFU_ERROR, KnobCase::Bootloader},
        KnobCase{"ProgramRefused", "wrong-answer=program:3", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"ProgramUnanswered", "no-answer=program:3", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"CheckRefused", "wrong-answer=check", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"CheckUnanswered", "no-answer=check", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        // The check passed in the bootloader but its answer came too late for the job: the
        // job failed, and the receiver starts the image it checked.
        KnobCase{"CheckLate", "late-answer=check", ROVA_GENERIC_DFU_ERROR, KnobCase::Normal, kNew},
        // The restart is refused or not answered, and not carried out: the job failed, and
        // asks once more as it ends, which starts the image here.
        KnobCase{"LeaveRefused", "wrong-answer=leave", ROVA_GENERIC_DFU_ERROR, KnobCase::Normal,
                 kNew},
        KnobCase{"LeaveUnanswered", "no-answer=leave", ROVA_GENERIC_DFU_ERROR, KnobCase::Normal,
                 kNew},
        // Refused again: the receiver stays in its bootloader, and the job says it failed.
        KnobCase{"LeaveRefusedTwice", "wrong-answer=leave:1,wrong-answer=leave:2",
                 ROVA_GENERIC_DFU_ERROR, KnobCase::BootloaderStays},
        KnobCase{"StaysInBootloader", "stay-in-bootloader", ROVA_SUCCESS, KnobCase::Bootloader},
        // Pulled out in the middle of the lines and plugged in again: it starts in its
        // bootloader, having no whole image.
        KnobCase{"UnpluggedMidway", "unplug-at=60:20", ROVA_GENERIC_DFU_ERROR,
                 KnobCase::Bootloader},
        KnobCase{"ComesBackAtOnce", "come-back-early", ROVA_SUCCESS, KnobCase::Normal, kNew}),
    [](const testing::TestParamInfo<KnobCase>& info) { return info.param.name; });

// ---- Images the bootloader cannot take ----

// A data record of 16 bytes of `value`, with its checksum.
std::string DataRecord(uint16_t address, uint8_t value) {
  unsigned sum = 16 + (address >> 8) + (address & 0xFF) + 16u * value;
  std::string line = engine::format(":10%04X00", address);
  for (int i = 0; i < 16; ++i) line += engine::format("%02X", value);
  return line + engine::format("%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

// The sample image with eight more lines over 0x1000-0x107F, after the ones it has there.
std::string WrittenTwiceHex() {
  std::string hex = SampleHex();
  std::string again;
  for (uint16_t a = 0x1000; a < 0x1080; a += 16) again += DataRecord(a, 0x5A);
  hex.insert(hex.find(":10108000"), again);
  return hex;
}

// The sample image moved up by 8 bytes: whole groups of eight consecutive lines, each off
// the 16-byte boundary.
std::string OffTheBoundaryHex() {
  sample_firmware::ReceiverImageOptions o;
  o.start = 0x0808;
  o.end = 0x7FE7;
  return SampleHex(o);
}

struct UnfitImage {
  const char* name;
  std::string hex;
};

void PrintTo(const UnfitImage& c, std::ostream* os) {
  *os << c.name;
}

class DfuUnfitImageTest : public DfuSimTest, public testing::WithParamInterface<UnfitImage> {};

// Refused once the bootloader has told its window, before anything is erased: the receiver
// restarts the firmware it has.
TEST_P(DfuUnfitImageTest, IsRefusedAndTheReceiverKeepsItsFirmware) {
  const UnfitImage& c = GetParam();
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  ASSERT_NE(receiver, 0u);
  TempFile image("unfit.hex", c.hex);
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count("Erasing DFU "), 0u);
  EXPECT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_FAILED)));
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), kOld);
  EXPECT_FALSE(receiver_->inBootloader());
  EXPECT_EQ(receiver_->application(), sim::kUpdatableReceiverFirmware);
}

INSTANTIATE_TEST_SUITE_P(Sim, DfuUnfitImageTest,
                         testing::Values(UnfitImage{"OffTheBoundary", OffTheBoundaryHex()},
                                         UnfitImage{"WrittenTwice", WrittenTwiceHex()}),
                         [](const testing::TestParamInfo<UnfitImage>& info) {
                           return info.param.name;
                         });

TEST_F(DfuSimTest, AReceiverFoundInItsBootloaderIsFlashedWithoutBeingAskedIn) {
  const ROVA_HANDLE bootloader = Start(Quick("bootloader"), Relaxed());
  ASSERT_NE(bootloader, 0u);
  TempFile image("receiver.hex", SampleHex());
  const size_t before = host_.events.Events().size();
  ASSERT_EQ(Rova_ForceDFU(bootloader, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), kNew);

  const auto all = host_.events.Events();
  const std::vector<Event> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(MilestonesOf(events), (std::vector<uint32_t>{5, 6, 1, 3, 8}));
  EXPECT_EQ(ProgressOf(events), OneToHundred());
  for (const Event& e : events) {
    if (e.code == ROVA_EVT_DFU_MILESTONE || e.code == ROVA_EVT_DFU_PROGRESS) {
      EXPECT_EQ(e.handle, bootloader);
    }
  }
  EXPECT_LT(Find(events, Is(bootloader, ROVA_EVT_DFU_STATUS_CHANGED, 6)),
            Find(events, Is(back, ROVA_EVT_DEVICE_ARRIVAL, 0)));
  EXPECT_EQ(log_.Count("RCV-SET [Addr: f0]"), 0u);  // no "ICP"
}

TEST_F(DfuSimTest, EndingTheEngineDuringAnUpdateStopsTheJobBeforeAnythingGoes) {
  const ROVA_HANDLE receiver = Start("", Relaxed(false));  // frame pace: the job takes seconds
  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DFU_PROGRESS, 10), 1, kJobPatience));
  const std::string pending = engine::EngineLog::instance().pendingJobPath();
  EXPECT_TRUE(std::filesystem::exists(pending));

  engine::Engine::ResetProcessForTesting({});
  const size_t events = host_.events.Events().size();
  EXPECT_EQ(log_.Count("DFU Thread still running, following emergency procedure"), 1u);
  // Cut between two commands, the job ends with the resource error; cut inside one, whose
  // wait the engine's end broke, with the failed command's.
  EXPECT_EQ(log_.Count("DFU Thread has finished"), 1u);
  EXPECT_EQ(
      log_.Count(Finished(ROVA_RESOURCE_ERROR)) + log_.Count(Finished(ROVA_GENERIC_DFU_ERROR)), 1u)
      << LogTail(log_);
  EXPECT_EQ(log_.Count("DFU Thread should be ended"), 1u);
  EXPECT_FALSE(std::filesystem::exists(pending));
  // The host heard nothing after the engine began to go, and the receiver, half written,
  // waits in its bootloader for the next update.
  EXPECT_EQ(host_.events.Of(ROVA_EVT_DFU_STATUS_CHANGED).back(),
            (Event{receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_INPROGRESS}));
  EXPECT_EQ(host_.events.Events().size(), events);
  EXPECT_FALSE(receiver_->application());
}

// ---- Status refresh and the firmware folder ----

class DfuFolderTest : public DfuSimTest {
 protected:
  void SetUp() override {
    DfuSimTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() / "firmware";
    std::filesystem::create_directories(folder_);
    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, engine::kEngineRegistryKey, key),
              reg::kSuccess);
    ASSERT_EQ(key.writeString("DFUBinaryPath", folder_.string()), reg::kSuccess);
  }
  void TearDown() override {
    DfuSimTest::TearDown();
    platform::registry::Key::remove(platform::registry::Hive::LocalMachine,
                                    engine::kEngineRegistryKey);
    std::filesystem::remove_all(folder_);
  }
  // `hwRev`: the metafile's HWRev value.
  void AddPackage(const sample_firmware::ReceiverVersion& v, const std::string& hwRev = "0") {
    const std::string name = sample_firmware::receiverPackageName(v);
    std::ofstream(folder_ / (name + ".hex")) << sample_firmware::makeReceiverHex({v});
    std::string ini = sample_firmware::makeReceiverPackageIni(v);
    ini.replace(ini.find("HWRev=0"), 7, "HWRev=" + hwRev);
    std::ofstream(folder_ / (name + ".ini")) << ini;
  }
  // Position of the first log line holding `text`.
  size_t LogPosition(const std::string& text) const {
    const auto lines = log_.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  }

  std::filesystem::path folder_;
};

TEST_F(DfuFolderTest, TheRefreshOffersTheNewerPackageOfTheFolder) {
  AddPackage({0x39, 0x02, 0x0034});
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  ASSERT_TRUE(
      host_.events.Wait(Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_AVAILABLE)));
  ROVA_DEVICE_INFO info{};
  ASSERT_TRUE(Rova_GetDeviceInfo(receiver, &info));
  EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_AVAILABLE);
  EXPECT_EQ(recordText(info.NextFW), "RQR_039_002_00034");
}

// The receiver tells its hardware revision (1): a package made for another one is not
// offered to it.
struct HardwareCase {
  const char* name;
  const char* hwRev;  // of the package
  bool offered;
};

void PrintTo(const HardwareCase& c, std::ostream* os) {
  *os << c.name;
}

class DfuHardwareTest : public DfuFolderTest, public testing::WithParamInterface<HardwareCase> {};

TEST_P(DfuHardwareTest, OffersOnlyAPackageForTheReceiversHardware) {
  const HardwareCase& c = GetParam();
  AddPackage({0x39, 0x02, 0x0034}, c.hwRev);
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  ASSERT_NE(receiver, 0u);
  if (c.offered) {
    ASSERT_TRUE(
        host_.events.Wait(Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_AVAILABLE)));
  } else {
    ASSERT_TRUE(log_.WaitFor("No new firmware available for the device"));
  }
  ROVA_DEVICE_INFO info{};
  ASSERT_TRUE(Rova_GetDeviceInfo(receiver, &info));
  EXPECT_EQ(info.DFUStatus, c.offered ? ROVA_DFU_STATUS_AVAILABLE : ROVA_DFU_STATUS_UPTODATE);
  EXPECT_EQ(recordText(info.NextFW), c.offered ? kNew : kOld);
  EXPECT_EQ(log_.Count("RQR_39_02_0034.ini file skipped due to HW Revision check.") > 0,
            !c.offered);
}

INSTANTIATE_TEST_SUITE_P(Sim, DfuHardwareTest,
                         testing::Values(HardwareCase{"OtherRevision", "2", false},
                                         HardwareCase{"SameRevision", "0001", true},
                                         HardwareCase{"AnyRevision", "0", true}),
                         [](const testing::TestParamInfo<HardwareCase>& info) {
                           return info.param.name;
                         });

TEST_F(DfuFolderTest, AFolderChangeDuringAJobIsHandledOnceTheJobHasEnded) {
  const ROVA_HANDLE receiver = Start("", Relaxed(false));  // frame pace: the job takes seconds
  ASSERT_TRUE(log_.WaitFor("No new firmware available for the device"));  // the first refresh
  TempFile image("receiver.hex", SampleHex());
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DFU_MILESTONE, 6)));
  AddPackage({0x39, 0x02, 0x0035});  // while the receiver is being erased and written
  ASSERT_TRUE(WaitJobEnd());
  ASSERT_TRUE(log_.WaitFor("The DFU directory was modified"));
  EXPECT_GT(LogPosition("The DFU directory was modified"), LogPosition("DFU Thread has finished"));
  EXPECT_EQ(log_.Count("The DFU directory was modified"), 1u);  // the files' changes, at once
  // The receiver that came back is judged against the new package.
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_TRUE(host_.events.Wait(Is(back, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_AVAILABLE)));
  ROVA_DEVICE_INFO info{};
  ASSERT_TRUE(Rova_GetDeviceInfo(back, &info));
  EXPECT_EQ(recordText(info.NextFW), "RQR_039_002_00035");
}

// The jobs that take their package from the folder (other hosts start them; the update tool
// names its file).
TEST_F(DfuFolderTest, UpdateAndResetToOldestTakeTheirPackageFromTheFolder) {
  AddPackage({0x39, 0x02, 0x0034});
  AddPackage(sample_firmware::kOlderReceiverVersion);
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  engine::DfuHooks& dfu = engine::Engine::Process().Dfu();

  ASSERT_EQ(dfu.StartJob(receiver, engine::kDfuUpdateReceiver, u""), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(1));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);
  const ROVA_HANDLE updated = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_NE(updated, 0u);
  EXPECT_EQ(recordText(host_.Arrived(updated)->FW), kNew);

  // Nothing newer: up to date, and the receiver stays where it is.
  ASSERT_EQ(dfu.StartJob(updated, engine::kDfuUpdateReceiver, u""), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(2));
  EXPECT_EQ(log_.Count(Finished(ROVA_NO_FW_UPDATE)), 1u);
  EXPECT_EQ(log_.Count("There are not newer firmware available for the device"), 1u);
  EXPECT_TRUE(
      host_.events.Wait(Is(updated, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_UPTODATE)));
  ROVA_DEVICE_INFO info{};
  EXPECT_TRUE(Rova_GetDeviceInfo(updated, &info));

  ASSERT_EQ(dfu.StartJob(updated, engine::kDfuResetToOldest, u""), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(3));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 2u);
  const ROVA_HANDLE oldest = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 3);
  ASSERT_NE(oldest, 0u);
  EXPECT_EQ(recordText(host_.Arrived(oldest)->FW), "RQR_039_001_00020");
}

TEST_F(DfuFolderTest, AReceiverLeftInItsBootloaderIsRecoveredFromTheFolder) {
  AddPackage({0x39, 0x02, 0x0034});
  const ROVA_HANDLE bootloader = Start(Quick("bootloader"), Relaxed());
  ASSERT_EQ(engine::Engine::Process().Dfu().StartJob(bootloader, engine::kDfuRecoverReceiver, u""),
            ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), kNew);
}

TEST_F(DfuFolderTest, WithoutTheFolderRefreshesAreStillServed) {
  std::filesystem::remove_all(folder_);
  Start(Quick(""), Relaxed());
  EXPECT_TRUE(log_.WaitFor("ERROR: FindFirstChangeNotification function failed"));
  EXPECT_TRUE(log_.WaitFor("No new firmware available for the device"));
}

}  // namespace
