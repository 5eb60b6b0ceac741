// Enumeration, the device table and hot-plug on the simulated HID backend.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/device.h"
#include "engine/hid_device.h"
#include "engine/notification_window.h"
#include "engine/receiver.h"
#include "engine/text.h"
#include "platform/usb_ids.h"
#include "tests/engine/support/engine_fixture.h"
#include "tests/engine/support/fake_bootloader.h"

namespace {

using namespace enginetest;
using platform::usb_ids::kReceiverBootloaderPid;
using platform::usb_ids::kReceiverPid;
using platform::usb_ids::kVendorId;

// Uses the shared engine fixture, which provides the simulated backend, the clock, the event
// recorder and the captured log.
class EnumerationTest : public EngineFixture {};

// Another vendor's device: plugging it makes the engine enumerate again, and nothing more.
std::shared_ptr<sim::SimDevice> ForeignDevice() {
  // A device whose vendor and product ids are not the engine's, with one vendor collection. It
  // ignores plugging, unplugging and output, so its only effect is to trigger another enumeration.
  struct Foreign : sim::SimDevice {
    sim::DeviceDescription describe() const override {
      sim::DeviceDescription d;
      d.vendorId = 0x1234;
      d.productId = 0x5678;
      d.collections = {sim::vendorCollection(0xFF00, 1, 0x10, 7)};
      return d;
    }
    void onPlugged(std::weak_ptr<sim::DeviceHost>, uint64_t) override {}
    void onUnplugged(uint64_t) override {}
    void onOutputReport(uint64_t, size_t, std::vector<uint8_t>) override {}
  };
  return std::make_shared<Foreign>();
}

TEST_F(EnumerationTest, AReceiverStartsOnlyOnceBothOfItsCollectionsAreOpen) {
  // Both orders in which the receiver's two collections are listed must behave the same.
  for (const bool longFirst : {false, true}) {
    SCOPED_TRACE(longFirst);
    auto o = ReceiverOptions(kReceiverPid);
    o.longFirst = longFirst;
    auto fake = MakeReceiver(o);
    const uint64_t plug = Plug(fake);
    // The second collection cannot be opened at first (as while another program opens it).
    const std::string second = backend_->paths(plug)[1];
    // The next open of the second collection's path fails with a sharing violation. The receiver
    // then has only one of its two collections open.
    backend_->failNext(sim::SimulatedHidBackend::Step::Open, platform::hid::kErrorSharingViolation,
                       1, second);
    auto& engine = Start();
    ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
    EXPECT_TRUE(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).empty());
    // No request reached the device: a receiver with a missing collection is never started,
    // although the table already holds one entry.
    EXPECT_EQ(fake->RequestCount(), 0u);  // not started: nothing was asked
    ASSERT_EQ(engine.Devices().CollectHandles().size(), 1u);

    // Plugging another device makes the engine enumerate again. This time the second open succeeds
    // and the receiver is announced.
    Plug(ForeignDevice());  // hot-plug: enumerate again
    const ROVA_HANDLE receiver = ArrivalOf(ROVA_DEVTYPE_RECEIVER);
    ASSERT_NE(receiver, 0u);
    // The top byte of a handle is its class byte, 255 for a receiver; the table test below shows
    // the layout.
    EXPECT_EQ(receiver >> 24, 255u);
    const ROVA_DEVICE_INFO info = Info(receiver);
    // The model id is the vendor id in the upper 16 bits with the product id below it.
    EXPECT_EQ(info.ModelID, static_cast<uint32_t>(kVendorId) << 16 | kReceiverPid);
    // Still one entry: enumerating again finished the existing receiver instead of adding a second
    // one.
    EXPECT_EQ(engine.Devices().CollectHandles().size(), 1u);
    // The engine is torn down before unplugging so the next pass starts with a fresh engine, no
    // device and no recorded events.
    engine_.reset();
    backend_->unplug(plug);
    events_.Clear();
  }
}

TEST_F(EnumerationTest, EnumeratingAgainAfterHotPlugMakesNoSecondReceiver) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  Plug(fake);
  auto& engine = Start();
  const ROVA_HANDLE receiver = ArrivalOf(ROVA_DEVTYPE_RECEIVER);
  ASSERT_NE(receiver, 0u);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  // Counts open backend handles with the receiver fully started, as a baseline for the rescan.
  const int opensBefore = backend_->openHandles();

  // The bootloader is listed after the receiver's collections: once it has arrived, the
  // receiver's collections have been looked at again.
  Plug(std::make_shared<FakeBootloader>());
  // Waiting for the bootloader's arrival is enough, because its collection is scanned after the
  // receiver's.
  ASSERT_NE(ArrivalOf(ROVA_DEVTYPE_BOOTLOADER), 0u);
  EXPECT_EQ(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).size(), 2u);
  EXPECT_EQ(engine.Devices().CollectHandles().size(), 2u);
  // Exactly one more handle is open, the bootloader's. Receiver collections reopened during the
  // rescan were closed again.
  EXPECT_EQ(backend_->openHandles(), opensBefore + 1);  // refused collections were closed
}

TEST_F(EnumerationTest, ABootloaderWithNoUpdatePendingIsAnArrivalAndNothingElse) {
  auto bootloader = std::make_shared<FakeBootloader>();
  Plug(bootloader);
  auto& engine = Start();
  const ROVA_HANDLE h = ArrivalOf(ROVA_DEVTYPE_BOOTLOADER);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  // The whole event sequence is one arrival then completion; no update starts for the bootloader.
  const std::vector<Event> expected = {{h, ROVA_EVT_DEVICE_ARRIVAL, 0},
                                       {0, ROVA_EVT_ENUMERATIONCOMPLETE, 0}};
  EXPECT_EQ(events_.Events(), expected);
  // With no receiver update pending, the arrived bootloader is not handed on and stays 0.
  EXPECT_EQ(engine.Devices().ArrivedBootloader(), 0u);

  const ROVA_DEVICE_INFO info = Info(h);
  EXPECT_EQ(info.DevType, 4);
  EXPECT_EQ(info.Parent, 0u);
  EXPECT_EQ(info.RadioType, 4);
  EXPECT_EQ(info.RadioStatus, 3);
  EXPECT_EQ(info.Battery, 1);
  EXPECT_EQ(info.Flags, 0);
  EXPECT_EQ(info.ModelID, static_cast<uint32_t>(kVendorId) << 16 | kReceiverBootloaderPid);
  // A bootloader gets a receiver-style name with its index and "(DFU mode)", and a placeholder
  // firmware string.
  EXPECT_EQ(engine::recordText(info.Name), "Tessel receiver [0] (DFU mode)");
  EXPECT_EQ(engine::recordText(info.FW), "UNK_000_000_00000");

  // While a receiver update is pending, the controller learns of the next one.
  engine.Devices().SetPendingReceiverUpdate(info.ModelID);
  // The pending update is keyed by the model id read above, so the next bootloader of that model
  // becomes the arrived bootloader.
  Plug(std::make_shared<FakeBootloader>());
  // The 2 asks for the second arrival of a bootloader; its name index moves up to [1].
  const ROVA_HANDLE second = ArrivalOf(ROVA_DEVTYPE_BOOTLOADER, 2);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(engine::recordText(Info(second).Name), "Tessel receiver [1] (DFU mode)");
  EXPECT_TRUE(Eventually([&] { return engine.Devices().ArrivedBootloader() == second; }));
}

TEST_F(EnumerationTest, DeletingAReceiverRemovesItsPairedDevicesFirst) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  // One paired device behind the receiver shows up as a mouse arrival.
  fake->AddDevice({});
  const uint64_t plug = Plug(fake);
  auto& engine = Start();
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  const ROVA_HANDLE receiver = ArrivalOf(ROVA_DEVTYPE_RECEIVER);
  const ROVA_HANDLE mouse = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  events_.Clear();

  backend_->unplug(plug);
  // Two removals are awaited. The paired mouse is announced first with its device type as the
  // parameter, and the receiver after it with 0.
  ASSERT_TRUE(events_.Wait(ROVA_EVT_DEVICE_REMOVAL, 2));
  const std::vector<Event> expected = {{mouse, ROVA_EVT_DEVICE_REMOVAL, ROVA_DEVTYPE_MOUSE},
                                       {receiver, ROVA_EVT_DEVICE_REMOVAL, 0}};
  EXPECT_EQ(events_.Events(), expected);
  EXPECT_TRUE(Eventually([&] { return engine.Devices().CollectHandles().empty(); }));
  ROVA_DEVICE_INFO info;
  // Once removed, the receiver's record can no longer be read by handle. Its collections close a
  // moment later, when the last reference is let go.
  EXPECT_FALSE(engine.Devices().GetDeviceInfo(receiver, info));
  // The last reference to a deleted device closes its collections, on whichever thread
  // lets it go: a moment after it left the table.
  EXPECT_TRUE(Eventually([&] { return backend_->openHandles() == 0; }));
}

// A receiver that leaves while its paired devices are still to be announced does not hold
// up the first enumeration.
TEST_F(EnumerationTest, AReceiverLeavingDuringItsScanDoesNotHoldUpEnumeration) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  fake->AddDevice({});
  // The receiver drops 100 replay answers, so its paired device stays pending, with one arrival
  // outstanding.
  fake->DropReplays(100);
  const uint64_t plug = Plug(fake);
  auto& engine = Start();
  ASSERT_NE(ArrivalOf(ROVA_DEVTYPE_RECEIVER), 0u);
  ASSERT_TRUE(Eventually([&] { return engine.Devices().PendingArrivals() == 1; }));
  const auto before = clock_.now();
  backend_->unplug(plug);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  // The unplug ends the wait for the pending device at once, well under a second on the test
  // clock, and clears the pending count.
  EXPECT_LT(clock_.now() - before, std::chrono::seconds(1));
  EXPECT_EQ(engine.Devices().PendingArrivals(), 0);
}

TEST_F(EnumerationTest, TheFirstEnumerationWaitsAtMostThirtySeconds) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  fake->AddDevice({});
  fake->DropReplays(100);
  Plug(fake);
  engine::Timing t;
  // A one-hour retry period keeps scan retries from firing during the 30 seconds measured here.
  t.scanRetryPeriod = std::chrono::hours(1);  // only the enumeration's own limit ends the wait
  auto& engine = Start(t);
  ASSERT_NE(ArrivalOf(ROVA_DEVTYPE_RECEIVER), 0u);
  // The scan's last command (the replay request) done, the enumeration thread and the scan
  // timer both wait on the clock.
  ASSERT_TRUE(fake->WaitRequests(9));
  // Index 8 is the ninth request, the replay request, whose answer the receiver drops.
  EXPECT_EQ(fake->Requests()[8], (Report{0x10, 0xFF, 0x80, 0x02, 0x02, 0x00, 0x00}));
  ASSERT_TRUE(log_.WaitFor("SendCommand exit with status", 9));
  // Both waiters, the enumeration thread and the scan timer, must be blocked on the clock before
  // time moves, or the advance could pass them by.
  ASSERT_TRUE(Eventually([&] { return clock_.waiters() == 2; }));
  EXPECT_EQ(engine.Devices().PendingArrivals(), 1);
  const auto waiting = clock_.now();
  clock_.advance(std::chrono::seconds(29));
  // Time moves in two steps, 29 s then 1 s. The completion stamp lands exactly 30 s after the wait
  // began.
  clock_.advance(std::chrono::seconds(1));
  const auto complete = events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->at - waiting, std::chrono::seconds(30));
}

TEST_F(EnumerationTest, ReceiversOfOtherKindsAndForeignDevicesAreLeftAlone) {
  struct Case {
    uint16_t pid;
    const char* name;
    int32_t radioType;
  };
  for (const Case c :
       {Case{0xA809, "Tessel receiver [0]", 4}, Case{0xA801, "Trine receiver [0]", 2},
        Case{0xA813, "Trine ROM receiver [1]", 10}, Case{0xA800, "Corvell receiver [0]", 0}}) {
    // Each receiver kind keeps its own name and radio type. All four are plugged before the
    // foreign device, and the table lists them in plug order.
    Plug(MakeReceiver(ReceiverOptions(c.pid)));
  }
  Plug(ForeignDevice());
  auto& engine = Start();
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  std::vector<std::pair<std::string, int32_t>> seen;
  for (ROVA_HANDLE h : engine.Devices().CollectHandles()) {
    const auto info = Info(h);
    seen.push_back({engine::recordText(info.Name), info.RadioType});
  }
  const std::vector<std::pair<std::string, int32_t>> expected = {{"Tessel receiver [0]", 4},
                                                                 {"Trine receiver [0]", 2},
                                                                 {"Trine ROM receiver [1]", 10},
                                                                 {"Corvell receiver [0]", 0}};
  // Only the four receivers are in the table; the foreign device made no entry.
  EXPECT_EQ(seen, expected);
}

// ---- The device table ----

class TableDevice : public engine::CDevice {
 public:
  // A bare device for table tests. Register access is refused, firmware info succeeds, and it owns
  // only the key given here, an empty one by default.
  TableDevice(engine::Engine& engine, std::string key = "") : CDevice(engine), key_(key) {}
  ROVASTATUS GetRegister(uint8_t, size_t, const std::array<uint8_t, 3>&, std::vector<uint8_t>&,
                         int*) override {
    return ROVA_NOT_SUPPORTED;
  }
  ROVASTATUS SetRegister(uint8_t, const std::vector<uint8_t>&, int*) override {
    return ROVA_NOT_SUPPORTED;
  }
  bool OwnsKey(engine::KeyMode, const std::string& key) const override { return key == key_; }
  ROVASTATUS ReadFirmwareInfo() override { return ROVA_SUCCESS; }

 private:
  const std::string key_;
};

TEST_F(EnumerationTest, HandlesCarryTheClassByteAndOneCounter) {
  // Built without Initialize, so only the device table is exercised and no enumeration runs.
  engine::Engine engine({backend_, {}});
  auto& table = engine.Devices();
  const ROVA_HANDLE a =
      table.Register(std::make_unique<TableDevice>(engine, "mine"), 255)->Handle();
  const ROVA_HANDLE b = table.Register(std::make_unique<TableDevice>(engine), 3)->Handle();
  // A handle is the class byte shifted left 24 plus one counter shared by all classes. The first
  // device, class 255, gets counter 0; the second, class 3, gets counter 1.
  EXPECT_EQ(a, 0xFF000000u);
  EXPECT_EQ(b, 0x03000001u);
  EXPECT_EQ(table.FindOwner(engine::KeyMode::Device, "mine"), a);
  EXPECT_EQ(table.FindOwner(engine::KeyMode::Device, "other"), 0u);
  EXPECT_FALSE(table.Find(0x12345678));
  // Deleting an unknown handle does nothing and does not fail.
  table.Delete(0x12345678);  // unknown: nothing happens
  // Here CollectHandles lists the later-registered b before a.
  EXPECT_EQ(table.CollectHandles(), (std::vector<ROVA_HANDLE>{b, a}));
}

// Deletion waits for the last reference, and a release that comes while it starts is not
// lost.
TEST_F(EnumerationTest, DeletionWaitsForTheLastReference) {
  engine::Engine engine({backend_, {}});
  auto& table = engine.Devices();
  // Fifty rounds repeat a race. Even rounds wait until deletion has started before releasing; odd
  // rounds release at once, racing with the start of Delete.
  for (int round = 0; round < 50; ++round) {
    engine::DeviceRef held = table.Register(std::make_unique<TableDevice>(engine), 255);
    const ROVA_HANDLE h = held->Handle();
    engine::CDevice* device = held.get();
    auto deletion = std::async(std::launch::async, [&] { table.Delete(h); });
    if (round % 2 == 0) {
      ASSERT_TRUE(Eventually([&] { return device->Deleting(); }));
      // While deleting, Find and GetDeviceInfo refuse the handle, though the object lives on
      // through held.
      EXPECT_FALSE(table.Find(h));  // no new references once deletion began
      ROVA_DEVICE_INFO info;
      EXPECT_FALSE(table.GetDeviceInfo(h, info));
    }
    // Dropping the last reference lets Delete finish; deletion.get() returns only after that and
    // rethrows anything it threw.
    held = engine::DeviceRef();
    deletion.get();
    EXPECT_TRUE(table.CollectHandles().empty());
  }
}

// A reader never sees a record half written.
TEST_F(EnumerationTest, RecordsAreCopiedWhole) {
  engine::Engine engine({backend_, {}});
  auto& table = engine.Devices();
  engine::DeviceRef ref = table.Register(std::make_unique<TableDevice>(engine), 255);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Each update sets the battery and a name derived from it in one call, so a reader can check
      // that the two match.
      ref->UpdateInfo([&](ROVA_DEVICE_INFO& r) {
        r.Battery = i;
        engine::setRecordText(r.Name, std::to_string(i) + std::string(i % 70, 'x'));
      });
    }
    done = true;
  });
  int checked = 0;
  while (!done) {
    ROVA_DEVICE_INFO info;
    ASSERT_TRUE(table.GetDeviceInfo(ref->Handle(), info));
    const int n = info.Battery;
    // Battery 0 with an empty name is the record before the writer's first update. Otherwise the
    // name must be exactly what the same update wrote, for example 3 gives "3xxx".
    ASSERT_EQ(engine::recordText(info.Name), n == 0 && info.Name[0] == 0
                                                 ? std::string()
                                                 : std::to_string(n) + std::string(n % 70, 'x'));
    ++checked;
  }
  writer.join();
  EXPECT_GT(checked, 0);
}

// ---- Bootloader transfers ----

TEST_F(EnumerationTest, BootloaderTransfersTimeOutOnTheClockAndDropLateAnswers) {
  auto bootloader = std::make_shared<FakeBootloader>();
  Plug(bootloader);
  engine::Timing t;
  // A zero settle time means only the transfer's own timeout waits on the clock, so exactly one
  // waiter is expected.
  t.statusSettle = std::chrono::milliseconds(0);  // the status refresh waits on no clock
  auto& engine = Start(t);
  const ROVA_HANDLE h = ArrivalOf(ROVA_DEVTYPE_BOOTLOADER);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  engine::DeviceRef ref = engine.Devices().Find(h);
  auto* device = ref.as<engine::CHidDevice>();
  ASSERT_NE(device, nullptr);
  // Output reports are 33 bytes, and the transfer pads the two given bytes to that length.
  EXPECT_EQ(device->OutputLength(), 33);

  auto first = std::async(std::launch::async, [&] {
    std::vector<uint8_t> in;
    return device->Transfer({0, 0x80}, in, std::chrono::milliseconds(50));
  });
  auto req = bootloader->NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->size(), 33u);
  EXPECT_EQ((*req)[1], 0x80);
  // The timeout runs on the test clock, so 50 ms pass only when advanced, and the first transfer
  // then returns the timeout error.
  ASSERT_TRUE(Eventually([&] { return clock_.waiters() == 1; }));
  clock_.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(first.get(), platform::hid::kErrorTimeout);
  std::vector<uint8_t> late(33, 0x80);
  late[0] = 0;
  bootloader->Send(late);  // the late answer
  // The answer that came after the timeout is kept in the input queue, not thrown away on arrival.
  ASSERT_TRUE(Eventually([&] { return device->QueuedInput() == 1; }));

  // The next command must not take the late answer for its own.
  auto second = std::async(std::launch::async, [&] {
    // The second transfer must return the answer whose byte 1 echoes its own command, 0xD0, and
    // not the queued late answer.
    std::vector<uint8_t> in;
    const uint32_t e = device->Transfer({0, 0xD0}, in, std::chrono::milliseconds(2000));
    return std::make_pair(e, in);
  });
  req = bootloader->NextRequest();
  ASSERT_TRUE(req);
  std::vector<uint8_t> answer(33, 0);
  answer[1] = 0xD0;
  bootloader->Send(answer);
  const auto [error, in] = second.get();
  EXPECT_EQ(error, 0u);
  ASSERT_EQ(in.size(), 33u);
  EXPECT_EQ(in[1], 0xD0);
}

// ---- Through the C functions ----

TEST_F(EnumerationTest, TheApiStartsTheProcessEngineOnce) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  fake->AddDevice({});
  Plug(fake);
  // Resets the process-wide engine onto this backend. Doing the same at the end keeps the started
  // engine out of later tests.
  engine::Engine::ResetProcessForTesting({backend_, {}});
  EXPECT_EQ(Rova_Initialize(&EventRecorder::Callback, &events_), ROVA_SUCCESS);
  // A second Initialize in the same process is refused, and the loaded line is logged only once.
  EXPECT_EQ(Rova_Initialize(&EventRecorder::Callback, &events_), ROVA_NOT_SUPPORTED);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  const auto arrivals = events_.Of(ROVA_EVT_DEVICE_ARRIVAL);
  ASSERT_EQ(arrivals.size(), 2u);
  ROVA_DEVICE_INFO receiver{}, mouse{};
  ASSERT_TRUE(Rova_GetDeviceInfo(arrivals[0].handle, &receiver));
  ASSERT_TRUE(Rova_GetDeviceInfo(arrivals[1].handle, &mouse));
  EXPECT_EQ(receiver.DevType, 0);
  // The mouse names the receiver as its parent, and its arrival event carries the receiver handle
  // as the parameter.
  EXPECT_EQ(mouse.Parent, arrivals[0].handle);
  EXPECT_EQ(arrivals[1].param, arrivals[0].handle);
  // An unknown handle and a null output pointer both make Rova_GetDeviceInfo return false.
  EXPECT_FALSE(Rova_GetDeviceInfo(0x01FFFFFF, &mouse));
  EXPECT_FALSE(Rova_GetDeviceInfo(arrivals[0].handle, nullptr));
  EXPECT_EQ(Rova_DisconnectDevice(arrivals[0].handle), ROVA_NOT_SUPPORTED);
  // An unknown handle gives ROVA_INVALID_HANDLE, while a known receiver that lacks the operation
  // gives ROVA_NOT_SUPPORTED.
  EXPECT_EQ(Rova_DisconnectDevice(0x05000000), ROVA_INVALID_HANDLE);
  EXPECT_EQ(Rova_OpenPairingLock(0x05000000), ROVA_INVALID_HANDLE);
  EXPECT_EQ(Rova_ForceDFU(arrivals[0].handle, nullptr), ROVA_NOT_SUPPORTED);
  EXPECT_EQ(log_.Count("Tessel Loaded DLL: 2.10.13"), 1u);
  engine::Engine::ResetProcessForTesting({backend_, {}});
}

TEST_F(EnumerationTest, WithoutHidSupportTheEngineStaysInertAndSaysSo) {
  // The no-HID backend makes Initialize fail before any thread or enumeration starts.
  engine::Engine engine({platform::hid::makeNoBackend(), {}});
  // Reported as a failure, so that the host does not wait for receivers that cannot come;
  // nothing was started, so a later call may try again.
  EXPECT_EQ(engine.Initialize(&EventRecorder::Callback, &events_), ROVA_RESOURCE_ERROR);
  // The second attempt fails the same way. Each attempt logs both the loaded line and the HID
  // failure, which makes the counts of 2 below.
  EXPECT_EQ(engine.Initialize(&EventRecorder::Callback, &events_), ROVA_RESOURCE_ERROR);
  EXPECT_FALSE(engine.Started());
  EXPECT_EQ(log_.Count("HID support could not be loaded [126]"), 2u);
  EXPECT_EQ(log_.Count("Tessel Loaded DLL: 2.10.13"), 2u);
  EXPECT_TRUE(events_.Events().empty());
}

}  // namespace
