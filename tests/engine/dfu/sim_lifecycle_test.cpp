// The engine's life around its jobs, through the C functions against the simulated receiver
// on the real clock: a host that acts from its callback while a job ends, calls that would
// disturb a job, the engine ending just after a receiver was sent into its bootloader, and
// two receivers plugged in at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "sim/receiver/receiver_knobs.h"
#include "tests/engine/dfu/sim_update_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using engine::recordText;
using enginetest::KnobTiming;
using enginetest::Relaxed;

constexpr const char* kOld = "RQR_039_002_00021";
constexpr const char* kNew = "RQR_039_002_00034";

class DfuLifeTest : public DfuSimTest {
 protected:
  void SetFaults(const std::string& knobs) {
    sim::ReceiverSetup setup;
    std::string error;
    ASSERT_TRUE(sim::parseReceiverKnobs(knobs, setup, &error)) << error;
    receiver_->setFaults(setup.faults);
  }
};

// The bootloader's arrival is reported on the engine's enumeration thread, while the job
// that sent the receiver there still waits for it. A host that answers that event by
// starting the next update on the bootloader (and keeps asking while it is refused) holds
// the callback through the job's end: the job still ends, and the host's start is taken.
// (Callbacks used to run under a lock the job's end needed, while the start waited for that
// end: the whole engine stood still, its end included.)
TEST_F(DfuLifeTest, AStartFromACallbackOnAnotherEngineThreadWhileTheLastJobEndsIsTaken) {
  // The job does not see the bootloader's arrival until the host's callback returns; it
  // gives up after the (short) wait for it.
  const ROVA_HANDLE receiver = Start(Quick(""), KnobTiming(""));
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());

  std::atomic<int> nextStatus{-1};
  host_.React([&](ROVA_HANDLE h, ROVA_EVENT event, uint32_t) {
    const auto info = host_.Arrived(h);
    if (event != ROVA_EVT_DEVICE_ARRIVAL || !info || info->DevType != ROVA_DEVTYPE_BOOTLOADER ||
        nextStatus != -1) {
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    ROVASTATUS s = ROVA_DFU_IN_PROGRESS;
    while (s == ROVA_DFU_IN_PROGRESS && std::chrono::steady_clock::now() < until) {
      s = Rova_ForceDFU(h, image.u16().c_str());
      if (s == ROVA_DFU_IN_PROGRESS) std::this_thread::yield();
    }
    nextStatus = s;
  });
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(2));
  host_.React({});
  // Taken from inside the callback: the first job got through its end meanwhile.
  EXPECT_EQ(nextStatus, ROVA_SUCCESS);
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  ASSERT_NE(host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2), 0u);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
  // Every event reached the host, in order: the first job's end before the second's start.
  const auto events = host_.events.Events();
  const size_t failed = Find(events, Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, 4));
  const ROVA_HANDLE bootloader = host_.WaitArrival(ROVA_DEVTYPE_BOOTLOADER);
  EXPECT_LT(failed, Find(events, Is(bootloader, ROVA_EVT_DFU_STATUS_CHANGED, 3)));
}

// The three calls that would disturb a job follow one rule while a job's end is being
// reported: from the host's own thread they wait for the job to tidy up and then go ahead;
// from inside a callback they are refused at once, never waiting for an engine thread.
struct DisturbCase {
  const char* name;
  std::function<ROVASTATUS(ROVA_HANDLE receiver, ROVA_HANDLE mouse, const std::u16string& image)>
      call;
};

void PrintTo(const DisturbCase& c, std::ostream* os) {
  *os << c.name;
}

class DfuDisturbTest : public DfuLifeTest, public testing::WithParamInterface<DisturbCase> {};

TEST_P(DfuDisturbTest, WhileAJobEndsTheHostThreadWaitsAndACallbackIsRefusedAtOnce) {
  const DisturbCase& c = GetParam();
  const ROVA_HANDLE receiver = Start(Quick(""), KnobTiming("ignore-icp"));
  ASSERT_NE(receiver, 0u);
  const ROVA_HANDLE mouse = host_.WaitArrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  TempFile image("receiver.hex", SampleHex());
  SetFaults("ignore-icp");

  std::thread host;
  std::atomic<bool> spawned{false};
  std::atomic<int> fromCallback{-1}, fromHost{-1};
  host_.React([&](ROVA_HANDLE h, ROVA_EVENT event, uint32_t param) {
    if (h != receiver || event != ROVA_EVT_DFU_STATUS_CHANGED || param != ROVA_DFU_STATUS_FAILED ||
        host.joinable()) {
      return;
    }
    fromCallback = c.call(receiver, mouse, image.u16());
    receiver_->setFaults({});
    host = std::thread([&] { fromHost = c.call(receiver, mouse, image.u16()); });
    spawned = true;
    // The job's end is held here until the host's call waits for it.
    EXPECT_TRUE(log_.WaitFor("the last job is ending;", 2));
  });
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd());
  ASSERT_TRUE(host_.events.Wait(Is(receiver, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_FAILED)));
  ASSERT_TRUE(arvex_test::waitUntil([&] { return spawned.load(); }));
  host.join();
  host_.React({});
  EXPECT_EQ(fromCallback, ROVA_DFU_IN_PROGRESS);
  EXPECT_EQ(fromHost, ROVA_SUCCESS) << LogTail(log_);
  EXPECT_EQ(log_.Count("is refused from an event callback"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, DfuDisturbTest,
    testing::Values(DisturbCase{"ForceDFU",
                                [](ROVA_HANDLE receiver, ROVA_HANDLE, const std::u16string& image) {
                                  return Rova_ForceDFU(receiver, image.c_str());
                                }},
                    DisturbCase{"OpenPairingLock",
                                [](ROVA_HANDLE receiver, ROVA_HANDLE, const std::u16string&) {
                                  return Rova_OpenPairingLock(receiver);
                                }},
                    DisturbCase{"DisconnectDevice",
                                [](ROVA_HANDLE, ROVA_HANDLE mouse, const std::u16string&) {
                                  return Rova_DisconnectDevice(mouse);
                                }}),
    [](const testing::TestParamInfo<DisturbCase>& info) { return info.param.name; });

// The engine ends (the tool closes) just after the receiver was asked into its bootloader:
// the end waits for the bootloader and tells it to start the application again, so the
// receiver is found in application mode, untouched, by the next start.
TEST_F(DfuLifeTest, EndingTheEngineJustAfterTheReceiverWasSentIntoItsBootloaderRestartsIt) {
  // The bootloader takes its usual half second to arrive: the end begins before it does.
  const ROVA_HANDLE receiver = Start("latency=0,return-delay=20", Relaxed());
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());
  const auto plugged = backend_->plugOf(*receiver_);
  ASSERT_TRUE(plugged);
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(log_.WaitFor("for the bootloader"));  // "ICP" is out
  engine::Engine::ResetProcessForTesting({backend_, Relaxed()});
  EXPECT_EQ(log_.Count("Stopped while the receiver enters its bootloader"), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u) << LogTail(log_);

  // It went into its bootloader and came back out in application mode (plugged anew).
  ASSERT_TRUE(arvex_test::waitUntil([&] {
    const auto now = backend_->plugOf(*receiver_);
    return now && *now != *plugged && !receiver_->inBootloader();
  }));
  // The next start finds it there, with the firmware it had.
  host_.events.Clear();
  ASSERT_EQ(Rova_Initialize(&Host::Callback, &host_), ROVA_SUCCESS);
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 1, 10s);
  ASSERT_NE(back, 0u) << LogTail(log_);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), kOld);
  EXPECT_FALSE(receiver_->inBootloader());
  EXPECT_EQ(receiver_->application(), sim::kUpdatableReceiverFirmware);
}

// The engine begins to end before the job has asked the receiver into its bootloader: it never
// asks, and the receiver stays in application mode.
TEST_F(DfuLifeTest, AJobStoppedBeforeItAsksTheReceiverIntoItsBootloaderNeverAsks) {
  const ROVA_HANDLE receiver = Start(Quick(""), Relaxed());
  ASSERT_NE(receiver, 0u);
  const auto plug = backend_->plugOf(*receiver_);
  ASSERT_TRUE(plug);
  TempFile image("receiver.hex", SampleHex());
  engine::Engine& running = engine::Engine::Process();
  std::atomic<bool> held{false};
  // The job is held in its first milestone's event until the engine has begun to end.
  host_.React([&](ROVA_HANDLE h, ROVA_EVENT event, uint32_t param) {
    if (h != receiver || event != ROVA_EVT_DFU_MILESTONE || param != 5) return;
    held = true;
    EXPECT_TRUE(arvex_test::waitUntil([&] { return running.Ending().isSet(); }));
  });
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(arvex_test::waitUntil([&] { return held.load(); }));
  engine::Engine::ResetProcessForTesting({});
  EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count("Stopped while the receiver enters its bootloader"), 0u);
  for (const std::string& path : backend_->paths(*plug)) {
    for (const auto& report : backend_->received(path)) {
      EXPECT_FALSE(report.size() >= 7 && report[3] == 0xF0 && report[4] == 'I' &&
                   report[5] == 'C' && report[6] == 'P');
    }
  }
  EXPECT_EQ(backend_->plugOf(*receiver_), plug);
  EXPECT_FALSE(receiver_->inBootloader());
}

// Two receivers: while one is updated, the other one's bootloader arrives (it was plugged in
// in its bootloader). It is another USB device on another port: the job never takes it.
TEST_F(DfuLifeTest, AnotherReceiversBootloaderIsNeverTakenForTheOneBeingUpdated) {
  // The receiver being updated ignores "ICP": no bootloader of its own ever comes.
  const ROVA_HANDLE receiver = Start(Quick(""), KnobTiming("ignore-icp"));
  ASSERT_NE(receiver, 0u);
  TempFile image("receiver.hex", SampleHex());
  SetFaults("ignore-icp");

  sim::ReceiverSetup otherSetup;
  std::string error;
  ASSERT_TRUE(sim::parseReceiverKnobs(Quick("bootloader"), otherSetup, &error)) << error;
  auto other = std::make_shared<sim::SimulatedReceiver>(otherSetup.config);
  other->setFaults(otherSetup.faults);
  host_.React([&](ROVA_HANDLE h, ROVA_EVENT event, uint32_t param) {
    if (h == receiver && event == ROVA_EVT_DFU_MILESTONE && param == 5) backend_->plug(other);
  });
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  const ROVA_HANDLE otherBootloader = host_.WaitArrival(ROVA_DEVTYPE_BOOTLOADER);
  ASSERT_NE(otherBootloader, 0u);
  ASSERT_TRUE(WaitJobEnd());
  host_.React({});
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u) << LogTail(log_);
  EXPECT_EQ(log_.Count("is another receiver's, left alone"), 1u);
  EXPECT_EQ(other->commandsReceived(), 0);
  EXPECT_TRUE(other->inBootloader());
  ROVA_DEVICE_INFO info{};
  ASSERT_TRUE(Rova_GetDeviceInfo(otherBootloader, &info));
  EXPECT_EQ(info.DFUStatus, ROVA_DFU_STATUS_UNKNOWN);

  // With both plugged in, the receiver's own bootloader is the one taken.
  SetFaults(Quick(""));
  ASSERT_EQ(Rova_ForceDFU(receiver, image.u16().c_str()), ROVA_SUCCESS);
  ASSERT_TRUE(WaitJobEnd(2));
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  const ROVA_HANDLE back = host_.WaitArrival(ROVA_DEVTYPE_RECEIVER, 2);
  ASSERT_NE(back, 0u);
  EXPECT_EQ(recordText(host_.Arrived(back)->FW), kNew);
  EXPECT_EQ(receiver_->application(), sim::kCurrentReceiverFirmware);
  EXPECT_EQ(other->commandsReceived(), 0);
  EXPECT_TRUE(other->inBootloader());
}

}  // namespace
