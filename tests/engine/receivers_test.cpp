// Receivers and their paired devices against the hand-made receiver: the scan and its
// records, the pairing lock, unpairing, link loss, battery and power-up notifications, the
// replay retries and the update mode.
#include <gtest/gtest.h>

#include "engine/notification_window.h"
#include "engine/receiver.h"
#include "engine/text.h"
#include "engine/wireless_device.h"
#include "platform/usb_ids.h"
#include "tests/engine/support/engine_fixture.h"

namespace {

using namespace enginetest;
using engine::recordText;
using platform::usb_ids::kReceiverPid;
using platform::usb_ids::kVendorId;

// Each test plugs a hand-made receiver, starts the engine and waits for the first enumeration.
// receiver_ is the receiver's handle, taken from its arrival event.
class ReceiverTest : public EngineFixture {
 protected:
  // A receiver with these paired devices, the engine started and its first enumeration done.
  std::shared_ptr<FakeReceiver> StartWith(std::vector<PairedDevice> devices,
                                          uint16_t pid = kReceiverPid) {
    // Devices are added before the plug, so the first scan finds them.
    auto fake = MakeReceiver(ReceiverOptions(pid));
    for (auto& d : devices) fake->AddDevice(d);
    plug_ = Plug(fake);
    Start();
    EXPECT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
    receiver_ = ArrivalOf(ROVA_DEVTYPE_RECEIVER);
    return fake;
  }
  engine::CReceiver& Receiver() {
    // The ref is kept in ref_ rather than a local; TearDown resets it, and wref_, before the base
    // fixture tears down.
    ref_ = engine_->Devices().Find(receiver_);
    return *ref_.as<engine::CReceiver>();
  }
  engine::CWirelessDevice* Wireless(uint8_t index) {
    // FindWireless turns the receiver handle and a device index into that device's handle.
    wref_ = engine_->Devices().Find(engine_->Devices().FindWireless(receiver_, index));
    return wref_.as<engine::CWirelessDevice>();
  }
  // Requests written after the n-th, for a look at what one operation sent.
  static std::vector<Report> Since(const std::vector<Report>& all, size_t n) {
    // n is clamped to the list's size, so an n past the end gives an empty list.
    return {all.begin() + static_cast<long>(std::min(n, all.size())), all.end()};
  }
  void TearDown() override {
    ref_ = engine::DeviceRef();
    wref_ = engine::DeviceRef();
    EngineFixture::TearDown();
  }

  uint64_t plug_ = 0;
  ROVA_HANDLE receiver_ = 0;
  engine::DeviceRef ref_, wref_;
};

// One default mouse gives three events: the receiver's arrival, the mouse's arrival with the
// receiver as parent, then enumeration complete.
TEST_F(ReceiverTest, TheScanAnnouncesTheReceiverAndItsMouseWithTheirRecords) {
  PairedDevice mouse;
  auto fake = StartWith({mouse});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(m, 0u);
  const std::vector<Event> expected = {{receiver_, ROVA_EVT_DEVICE_ARRIVAL, 0},
                                       {m, ROVA_EVT_DEVICE_ARRIVAL, receiver_},
                                       {0, ROVA_EVT_ENUMERATIONCOMPLETE, 0}};
  EXPECT_EQ(events_.Events(), expected);

  const ROVA_DEVICE_INFO r = Info(receiver_);
  EXPECT_EQ(r.DevType, 0);
  EXPECT_EQ(r.Parent, 0u);
  EXPECT_EQ(r.RadioType, 9);
  // ModelID is the vendor id in the high 16 bits and the receiver's product id in the low 16.
  EXPECT_EQ(r.ModelID, static_cast<uint32_t>(kVendorId) << 16 | kReceiverPid);
  EXPECT_EQ(recordText(r.Name), "Gaming Tessel receiver [0]");
  EXPECT_EQ(r.RadioStatus, ROVA_LOCKIDLE);
  EXPECT_EQ(r.Flags, 0x106);
  EXPECT_EQ(r.DFUStatus, ROVA_DFU_STATUS_UPTODATE);
  EXPECT_EQ(r.Battery, 1);
  EXPECT_EQ(recordText(r.SN), "A1B2C3D4");
  EXPECT_EQ(recordText(r.FW), "RQR_039_002_00034");
  EXPECT_EQ(recordText(r.BL), "BL_002_007");

  EXPECT_EQ(m >> 24, 1u);  // the device index is the handle's class byte
  const ROVA_DEVICE_INFO d = Info(m);
  EXPECT_EQ(d.DevType, ROVA_DEVTYPE_MOUSE);
  EXPECT_EQ(d.Parent, receiver_);
  EXPECT_EQ(d.RadioType, 9);  // pairing protocol 12: the receiver's family
  // Pairing protocol 12 puts 3 above the product id, as the table test shows for protocols 3, 4, 5
  // and 12.
  EXPECT_EQ(d.ModelID, 0x30000u + mouse.productId);
  EXPECT_EQ(recordText(d.Name), "Arvex Tessaro");
  EXPECT_EQ(recordText(d.SN), "40A2-12-34-56-78");
  EXPECT_EQ(d.Slider, 5);
  EXPECT_EQ(d.RadioStatus, ROVA_ACTIVE);
  EXPECT_EQ(d.Battery, 3);
  EXPECT_EQ(recordText(d.FW), "RQM_012_003_00045");
  EXPECT_EQ(recordText(d.BL), "BL_001_002");
  EXPECT_EQ(d.Flags, 0);

  // Notifications were switched on before the replay was asked for.
  EXPECT_EQ(fake->Register(0x00)[1] & 0x01, 0x01);
  EXPECT_EQ(engine_->Devices().PendingArrivals(), 0);
}

// Protocol 4 uses the type-nibble table, where type 1 is a keyboard; its model id is 3 above
// product id 0x2011.
TEST_F(ReceiverTest, DevicesOfOtherProtocolsAndKinds) {
  PairedDevice registers;  // a keyboard speaking the register protocol
  registers.index = 2;
  registers.protocol = 4;
  registers.type = 1;
  registers.speaks = 0;
  registers.productId = 0x2011;
  registers.fwNumber = 0x07;
  registers.fwRelease = 0x01;
  registers.fwBuild = 0x0203;
  registers.batteryLevel = 20;
  PairedDevice protocol2;  // pairing protocol 2: a mouse that is not queried further
  protocol2.index = 3;
  protocol2.protocol = 2;
  protocol2.type = 9;
  protocol2.productId = 0x7B55;
  StartWith({registers, protocol2});

  const ROVA_DEVICE_INFO k = Info(ArrivalOf(ROVA_DEVTYPE_KEYBOARD));
  EXPECT_EQ(k.RadioType, 9);
  EXPECT_EQ(k.ModelID, 0x32011u);
  // Version fields show as zero-padded hex digits: fwBuild 0x0203 reads 00203.
  EXPECT_EQ(recordText(k.FW), "RQK_007_001_00203");
  EXPECT_EQ(k.Battery, 2);  // mileage 20 %
  EXPECT_EQ(recordText(k.SN), "2011-12-34-56-78");

  // Pairing protocol 2 keeps only the product id's high byte, so 0x7B55 gives model 0x2007B, and
  // radio type 0. The device is not queried, so its name and firmware stay at their defaults.
  const ROVA_DEVICE_INFO p = Info(ArrivalOf(ROVA_DEVTYPE_MOUSE));
  EXPECT_EQ(p.RadioType, 0);
  EXPECT_EQ(p.RadioStatus, ROVA_NOT_QUERIED);
  EXPECT_EQ(p.ModelID, 0x2007Bu);
  EXPECT_EQ(recordText(p.Name), "");  // no name read
  EXPECT_EQ(p.Battery, 3);
  EXPECT_EQ(recordText(p.FW), "UNK_000_000_00000");
}

TEST(WirelessDeviceTables, DevTypeModelAndBattery) {
  using engine::ArrivalPayload;
  using engine::CWirelessDevice;
  // The arrival report is {0x10, index, 0x41, pairing protocol, type byte, product id low, product
  // id high}, so the product id here is 0x1234.
  auto arrival = [](uint8_t protocol, uint8_t type) {
    return ArrivalPayload::From({0x10, 1, 0x41, protocol, type, 0x34, 0x12});
  };
  // Type nibble to DevType for protocol 4. Nibbles 5, 0 and 15 give 255.
  const std::pair<uint8_t, int32_t> types[] = {{1, 2},   {2, 1},   {3, 3},   {4, 5},  {5, 255},
                                               {7, 6},   {8, 7},   {9, 8},   {10, 9}, {11, 10},
                                               {12, 11}, {0, 255}, {15, 255}};
  for (auto [nibble, devType] : types) {
    EXPECT_EQ(CWirelessDevice::DevTypeFor(arrival(4, nibble)), devType) << int(nibble);
  }
  // Protocol 2 maps type 1 to 1, where protocol 4 maps it to 2.
  EXPECT_EQ(CWirelessDevice::DevTypeFor(arrival(2, 1)), 1);
  // Model ids: protocol 1 puts 1 above the full id (0x11234); protocol 2 puts 2 above the high
  // byte only (0x20012); protocols 3, 4, 5 and 12 put 3 above the full id; protocol 6 gives 0.
  EXPECT_EQ(CWirelessDevice::ModelIdFor(arrival(1, 2)), 0x11234u);
  EXPECT_EQ(CWirelessDevice::ModelIdFor(arrival(2, 2)), 0x20012u);
  for (uint8_t p : {3, 4, 5, 12}) EXPECT_EQ(CWirelessDevice::ModelIdFor(arrival(p, 2)), 0x31234u);
  EXPECT_EQ(CWirelessDevice::ModelIdFor(arrival(6, 2)), 0u);
  // Radio type: 1 for protocol 1, 0 for protocol 2, 5 for protocol 5, and for protocol 12 the
  // receiver's own value passed as the second argument.
  EXPECT_EQ(CWirelessDevice::RadioTypeFor(arrival(1, 2), 9), 1);
  EXPECT_EQ(CWirelessDevice::RadioTypeFor(arrival(2, 2), 9), 0);
  EXPECT_EQ(CWirelessDevice::RadioTypeFor(arrival(5, 2), 9), 5);
  EXPECT_EQ(CWirelessDevice::RadioTypeFor(arrival(12, 2), 9), 9);
  // Bit 0x40 of the type byte marks link loss and is not part of the type nibble, so 0x42 is lost
  // with nibble 2.
  EXPECT_TRUE(arrival(4, 0x42).linkLost);
  EXPECT_EQ(arrival(4, 0x42).typeNibble, 2);

  struct Battery {
    uint8_t b0, b1, b2;
    int mileage, status;
  };
  // Each row reads one three-byte payload both ways; the two readings can differ for the same
  // bytes.
  for (const Battery c : {Battery{0x14, 0x00, 0x00, 2, 3}, Battery{0x64, 0x00, 0x40, 4, 3},
                          Battery{0x00, 0x00, 0x80, 6, 0}, Battery{0x01, 0x00, 0xC0, 5, 2},
                          Battery{0x65, 0x22, 0x00, 0, 6}, Battery{0x9F, 0x23, 0x00, 3, 5},
                          Battery{0x00, 0x07, 0x00, 0, 4}}) {
    const uint8_t p[3] = {c.b0, c.b1, c.b2};
    EXPECT_EQ(CWirelessDevice::BatteryFromMileage(p), c.mileage) << int(c.b0) << " " << int(c.b2);
    EXPECT_EQ(CWirelessDevice::BatteryFromStatus(p), c.status) << int(c.b0) << " " << int(c.b1);
  }
}

TEST_F(ReceiverTest, PairingLockOpensClosesAndReportsPairingResults) {
  auto fake = StartWith({});
  auto& receiver = Receiver();
  events_.Clear();
  size_t sent = fake->RequestCount();

  // Opening for 30 s reads register 0x00 once, then sets register 0xB2 to open (0x01) with the
  // time in the last byte: 0x1E.
  EXPECT_EQ(receiver.OpenPairingLock(30), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  // The notifications the scan switched on are still on: one look, then the lock.
  EXPECT_EQ(Since(fake->Requests(), sent),
            (std::vector<Report>{{0x10, 0xFF, 0x81, 0x00, 0x00, 0x00, 0x00},
                                 {0x10, 0xFF, 0x80, 0xB2, 0x01, 0x00, 0x1E}}));
  EXPECT_EQ(Info(receiver_).RadioStatus, ROVA_OPENLOCK);

  // The lock closes by itself with an error: the host hears of both.
  fake->Send({0x10, 0xFF, 0x4A, 0x00, 0x01, 0, 0});
  ASSERT_TRUE(events_.Wait(ROVA_EVT_PAIRINGSTATUS));
  std::vector<Event> expected = {{receiver_, ROVA_EVT_WIRELESS_STATUS, ROVA_OPENLOCK},
                                 {receiver_, ROVA_EVT_WIRELESS_STATUS, ROVA_LOCKIDLE},
                                 {receiver_, ROVA_EVT_PAIRINGSTATUS, 1}};
  EXPECT_EQ(events_.Events(), expected);

  // Pairing results 2 and 3 (given as 0); an unchanged lock state sends no status.
  events_.Clear();
  // Four reports give three events: two pairing results and the lock opening. The reports that
  // leave the lock closed send no wireless status.
  fake->Send({0x10, 0xFF, 0x4A, 0x00, 0x02, 0, 0});
  fake->Send({0x10, 0xFF, 0x4A, 0x00, 0x03, 0, 0});
  fake->Send({0x10, 0xFF, 0x4A, 0x00, 0x09, 0, 0});
  fake->Send({0x10, 0xFF, 0x4A, 0x01, 0x00, 0, 0});
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  expected = {{receiver_, ROVA_EVT_PAIRINGSTATUS, 2},
              {receiver_, ROVA_EVT_PAIRINGSTATUS, 0},
              {receiver_, ROVA_EVT_WIRELESS_STATUS, ROVA_OPENLOCK}};
  EXPECT_EQ(events_.Events(), expected);

  // Closed by the engine: a later error 1 is the engine's own doing and not reported.
  events_.Clear();
  sent = fake->RequestCount();
  // 0 seconds closes the lock by setting register 0xB2 to 0x02.
  EXPECT_EQ(receiver.OpenPairingLock(0), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_EQ(Since(fake->Requests(), sent),
            (std::vector<Report>{{0x10, 0xFF, 0x80, 0xB2, 0x02, 0x00, 0x00}}));
  fake->Send({0x10, 0xFF, 0x4A, 0x00, 0x01, 0, 0});
  fake->Send({0x10, 0xFF, 0x4A, 0x01, 0x00, 0, 0});  // marks the end of what was sent
  // Two wireless statuses since the clear: the engine's close, then the marker's open.
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS, 2));
  EXPECT_TRUE(events_.Of(ROVA_EVT_PAIRINGSTATUS).empty());

  // 255 seconds or more is refused without a word to the receiver.
  sent = fake->RequestCount();
  EXPECT_EQ(receiver.OpenPairingLock(255), ROVA_INVALID_PARAM);
  EXPECT_EQ(fake->RequestCount(), sent);
}

TEST_F(ReceiverTest, ANewDeviceWhileTheLockIsOpenIsANewPairing) {
  auto fake = StartWith({});
  ASSERT_EQ(Receiver().OpenPairingLock(30), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  PairedDevice mouse;
  fake->AddDevice(mouse);
  // A device arriving while the lock is open is logged as a new pairing, with its name and serial.
  fake->Send(FakeReceiver::Arrival(mouse));
  ASSERT_NE(ArrivalOf(ROVA_DEVTYPE_MOUSE), 0u);
  EXPECT_TRUE(log_.WaitFor("New Pairing successful: Device [Arvex Tessaro - 40A2-12-34-56-78]"));
}

TEST_F(ReceiverTest, UnpairingRemovesTheDevice) {
  auto fake = StartWith({PairedDevice{}});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  events_.Clear();
  const size_t sent = fake->RequestCount();
  ASSERT_NE(Wireless(1), nullptr);
  // Unpair sets register 0xB2 to 0x03, with the device index in the next byte.
  EXPECT_EQ(Wireless(1)->Unpair(), ROVA_SUCCESS);
  // The test drops its own ref before waiting, so the test does not hold the removed device.
  wref_ = engine::DeviceRef();
  ASSERT_TRUE(events_.Wait(ROVA_EVT_DEVICE_REMOVAL));
  EXPECT_EQ(events_.Events(),
            (std::vector<Event>{{m, ROVA_EVT_DEVICE_REMOVAL, ROVA_DEVTYPE_MOUSE}}));
  EXPECT_EQ(Since(fake->Requests(), sent)[0], (Report{0x10, 0xFF, 0x80, 0xB2, 0x03, 0x01, 0x00}));
  // Removal from lookup is polled, not assumed at the moment the event arrives.
  EXPECT_TRUE(Eventually([&] { return engine_->Devices().FindWireless(receiver_, 1) == 0; }));
  ROVA_DEVICE_INFO info;
  EXPECT_FALSE(engine_->Devices().GetDeviceInfo(m, info));
}

TEST_F(ReceiverTest, OtherFamiliesCannotUnpairAndCorvellLocksThroughItsOwnRegister) {
  // 0xA801 and 0xA800 are receivers of other families: unpairing is refused and no serial is read.
  // 0xA800 opens and closes its lock through register 0x70; 0xA801 uses 0xB2 like the main
  // receiver.
  for (const uint16_t pid : {uint16_t{0xA801}, uint16_t{0xA800}}) {
    SCOPED_TRACE(pid);
    auto fake = StartWith({}, pid);
    auto& receiver = Receiver();
    EXPECT_EQ(receiver.UnpairIndex(1), ROVA_NOT_SUPPORTED);
    EXPECT_EQ(recordText(Info(receiver_).SN), "");  // only the Rova families read it
    const size_t sent = fake->RequestCount();
    receiver.OpenPairingLock(30);
    receiver.OpenPairingLock(0);
    const auto lock = Since(fake->Requests(), sent);
    ASSERT_EQ(lock.size(), 3u);  // the notification switch read, open, close
    if (pid == 0xA800) {
      EXPECT_EQ(lock[1], (Report{0x10, 0xFF, 0x80, 0x70, 0x02, 0x01, 0x00}));
      EXPECT_EQ(lock[2], (Report{0x10, 0xFF, 0x80, 0x70, 0x01, 0x01, 0x00}));
    } else {
      EXPECT_EQ(lock[1], (Report{0x10, 0xFF, 0x80, 0xB2, 0x01, 0x00, 0x1E}));
    }
    // Each round drops the ref and the engine and unplugs the fake, so the next pid starts with a
    // fresh engine and an empty event list.
    ref_ = engine::DeviceRef();
    engine_.reset();
    backend_->unplug(plug_);
    events_.Clear();
  }
}

TEST_F(ReceiverTest, LinkLossAndItsReturn) {
  PairedDevice mouse;
  auto fake = StartWith({mouse});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  events_.Clear();

  // The arrival at the same index with the link-lost bit marks the mouse lost; with the bit
  // cleared it is active again, and no new arrival is announced.
  mouse.linkLost = true;
  fake->SetLink(1, true);
  fake->Send(FakeReceiver::Arrival(mouse));
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_EQ(Info(m).RadioStatus, ROVA_LINKLOSS);
  auto* device = Wireless(1);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->LinkLostSignal()->isSet());
  const size_t sent = fake->RequestCount();
  int raw = 0;
  // While the link is lost, register calls fail with ROVA_LINK_LOSS and raw code -9 before
  // anything is sent.
  EXPECT_EQ(device->SetRegister(0xF0, {'O', 'T', 'A'}, &raw), ROVA_LINK_LOSS);
  std::vector<uint8_t> p;
  EXPECT_EQ(device->GetRegister(0xF1, 3, {1, 0, 0}, p, &raw), ROVA_LINK_LOSS);
  EXPECT_EQ(raw, -9);
  EXPECT_EQ(fake->RequestCount(), sent);  // refused without a word to the receiver

  mouse.linkLost = false;
  fake->SetLink(1, false);
  fake->Send(FakeReceiver::Arrival(mouse));
  // The second wireless status since the clear is the return to active.
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS, 2));
  EXPECT_EQ(Info(m).RadioStatus, ROVA_ACTIVE);
  EXPECT_TRUE(device->LinkUpSignal()->isSet());
  EXPECT_EQ(events_.Of(ROVA_EVT_WIRELESS_STATUS),
            (std::vector<Event>{{m, ROVA_EVT_WIRELESS_STATUS, ROVA_LINKLOSS},
                                {m, ROVA_EVT_WIRELESS_STATUS, ROVA_ACTIVE}}));
  EXPECT_TRUE(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).empty());  // the same device all along
}

TEST_F(ReceiverTest, AnotherModelAtTheSameIndexReplacesTheDevice) {
  PairedDevice mouse;
  auto fake = StartWith({mouse});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  events_.Clear();
  PairedDevice other = mouse;
  // productId 0x40B0 and type 1 at index 1: the mouse is removed and a keyboard arrives at the
  // same index, so its handle's class byte is again 1.
  other.productId = 0x40B0;
  other.type = 1;
  fake->AddDevice(other);
  fake->Send(FakeReceiver::Arrival(other));
  const ROVA_HANDLE k = ArrivalOf(ROVA_DEVTYPE_KEYBOARD);
  ASSERT_NE(k, 0u);
  EXPECT_EQ(events_.Events(), (std::vector<Event>{{m, ROVA_EVT_DEVICE_REMOVAL, ROVA_DEVTYPE_MOUSE},
                                                  {k, ROVA_EVT_DEVICE_ARRIVAL, receiver_}}));
  EXPECT_EQ(k >> 24, 1u);
}

TEST_F(ReceiverTest, ALinkLostArrivalOfPairingProtocolFiveMakesNoDevice) {
  auto fake = StartWith({});
  PairedDevice gone;
  // Neither a link-lost arrival of protocol 5 nor an arrival of protocol 9 adds a device; the
  // receiver stays the only one.
  gone.protocol = 5;
  gone.linkLost = true;
  fake->Send(FakeReceiver::Arrival(gone));
  PairedDevice refused;  // pairing protocol 9 is not served
  refused.index = 2;
  refused.protocol = 9;
  fake->Send(FakeReceiver::Arrival(refused));
  fake->Send({0x10, 0xFF, 0x4A, 0x01, 0x00, 0, 0});  // marks the end of what was sent
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_EQ(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).size(), 1u);  // the receiver's
  EXPECT_EQ(engine_->Devices().CollectHandles().size(), 1u);
}

// The receiver is asked again, a second apart, while paired devices stay unannounced; three
// times, then it gives up.
TEST_F(ReceiverTest, AReplayThatDoesNotArriveIsAskedForThreeTimesMore) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  fake->AddDevice({});
  // The fake drops every replay request here, so each retry finds the paired device still
  // unannounced.
  fake->DropReplays(100);
  plug_ = Plug(fake);
  Start();
  auto replays = [&] {
    size_t n = 0;
    // A replay request is a short set (0x80) of register 0x02.
    for (const auto& r : fake->Requests()) n += r[2] == 0x80 && r[3] == 0x02;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return replays() == 1; }));
  for (size_t retry = 1; retry <= 3; ++retry) {
    // Each retry comes one second later on the virtual clock and logs its retry count.
    clock_.advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(log_.WaitFor("Calling Scan() Retry count = " + std::to_string(retry)));
    ASSERT_TRUE(Eventually([&] { return replays() == retry + 1; }));
  }
  // After the third retry, one more second ends the retries: enumeration completes with only the
  // receiver announced and four replay requests in all.
  clock_.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));  // nobody waits for it any more
  EXPECT_EQ(replays(), 4u);
  EXPECT_EQ(log_.Count("RetryReceiverScan Entry! Retry count = 3"), 1u);
  EXPECT_TRUE(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).size() == 1u);
}

TEST_F(ReceiverTest, AReplayThatArrivesOnARetryEndsTheRetries) {
  auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
  fake->AddDevice({});
  // Only the first replay is dropped, so the first retry brings the mouse and enumeration
  // completes.
  fake->DropReplays(1);
  plug_ = Plug(fake);
  Start();
  receiver_ = ArrivalOf(ROVA_DEVTYPE_RECEIVER);
  ASSERT_TRUE(Eventually([&] { return fake->RequestCount() == 9; }));
  clock_.advance(std::chrono::milliseconds(1000));
  ASSERT_NE(ArrivalOf(ROVA_DEVTYPE_MOUSE), 0u);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
  clock_.advance(std::chrono::milliseconds(1000));  // the timer sees nothing left, and stops
  ASSERT_TRUE(log_.WaitFor("RetryReceiverScan Entry! Retry count = 1"));
  // The receiver's timer is gone, and no second scan was called.
  ASSERT_TRUE(Eventually([&] { return !engine_->Window().HasTimer(receiver_); }));
  EXPECT_EQ(log_.Count("Calling Scan()"), 1u);
}

TEST_F(ReceiverTest, BatteryAndPowerUpNotificationsOfARegisterProtocolDevice) {
  PairedDevice keyboard;
  // A register-protocol keyboard: mileage and status notifications become battery events, and
  // report 0x4B becomes a power-up.
  keyboard.type = 1;
  keyboard.speaks = 0;
  auto fake = StartWith({keyboard});
  const ROVA_HANDLE k = ArrivalOf(ROVA_DEVTYPE_KEYBOARD);
  EXPECT_EQ(Info(k).Battery, 3);
  events_.Clear();
  fake->Send({0x10, 0x01, 0x0D, 0x10, 0x00, 0x00, 0});  // mileage 16 %
  fake->Send({0x10, 0x01, 0x07, 0x02, 0x22, 0x00, 0});  // status: 6
  fake->Send({0x10, 0x01, 0x07, 0x02, 0x22, 0x00, 0});  // unchanged: no event
  fake->Send({0x10, 0x01, 0x4B, 0x00, 0x00, 0x00, 0});
  ASSERT_TRUE(events_.Wait(ROVA_EVT_DEVICE_POWER_UP));
  EXPECT_EQ(events_.Events(), (std::vector<Event>{{k, ROVA_EVT_BATTERY_STATUS, 2},
                                                  {k, ROVA_EVT_BATTERY_STATUS, 6},
                                                  {k, ROVA_EVT_DEVICE_POWER_UP, 0}}));
  // The last battery reading, 6, is the one kept in the device's info.
  EXPECT_EQ(Info(k).Battery, 6);
  // A power-up also asks for a repository refresh.
  EXPECT_EQ(log_.Count("POWER UP ... invoking a Repository refresh"), 1u);
}

TEST_F(ReceiverTest, APowerUpOfAFeatureProtocolDeviceComesThroughItsStatusFeature) {
  auto fake = StartWith({PairedDevice{}});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  events_.Clear();
  // A feature-protocol mouse reports power-up through its feature at index 4, not through report
  // 0x4B.
  fake->Send({0x10, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01});  // feature 0x1D4B (index 4), byte 6 = 1
  ASSERT_TRUE(events_.Wait(ROVA_EVT_DEVICE_POWER_UP));
  EXPECT_EQ(events_.Events(), (std::vector<Event>{{m, ROVA_EVT_DEVICE_POWER_UP, 0}}));
}

TEST_F(ReceiverTest, NamesFromTheReceiverAreClampedAndALengthPastTheAnswerIsRefused) {
  struct Case {
    std::string name;
    int lengthDelta;  // added to the length byte
    std::string expected;
  };
  for (const Case& c : {Case{"Tessaro 14char", 0, "Tessaro 14char"},
                        Case{"Tessaro 14char", 1, ""},  // 15: more than the answer holds
                        Case{"ab", 200, ""}, Case{"Tessaro", 0, "Tessaro"}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.lengthDelta));
    auto fake = MakeReceiver(ReceiverOptions(kReceiverPid));
    PairedDevice mouse;
    mouse.name = c.name;
    fake->AddDevice(mouse);
    fake->SetHook([&c](const Report& q) -> std::optional<std::vector<Report>> {
      // The hook answers the long get of register 0xB5 with parameter 0x40: 0x40, a length byte,
      // then the name. Sixteen bytes hold those two bytes and at most 14 characters, so a length
      // of 15, or 202, points past the answer and gives an empty name.
      if (q[2] != 0x83 || q[3] != 0xB5 || q[4] != 0x40) return std::nullopt;
      std::vector<uint8_t> rec = {0x40, static_cast<uint8_t>(c.name.size() + c.lengthDelta)};
      for (char ch : c.name) rec.push_back(static_cast<uint8_t>(ch));
      return std::vector<Report>{FakeReceiver::Answer(q, rec, true)};
    });
    plug_ = Plug(fake);
    Start();
    const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(recordText(Info(m).Name), c.expected);
    // The engine goes before the unplug, and the events are cleared, so each case starts alone.
    engine_.reset();
    backend_->unplug(plug_);
    events_.Clear();
  }
}

TEST_F(ReceiverTest, ADeviceWithoutAMainFirmwareEntityKeepsItsFirmwareName) {
  auto fake = StartWith({PairedDevice{}});
  const ROVA_HANDLE m = ArrivalOf(ROVA_DEVTYPE_MOUSE);
  EXPECT_EQ(recordText(Info(m).FW), "RQM_012_003_00045");
  // From now on the device lists a bootloader entity only.
  fake->SetHook([](const Report& q) -> std::optional<std::vector<Report>> {
    // Answers function 1 of feature index 1 on device 1 with a bootloader entity only.
    if (q[1] != 1 || q[2] != 0x01 || (q[3] >> 4) != 1) return std::nullopt;
    return std::vector<Report>{FakeReceiver::Answer(q, {0x01, 'B', 'O', 'T', 0, 1, 0, 2}, true)};
  });
  ASSERT_NE(Wireless(1), nullptr);
  // With no main firmware entity the read fails, and the firmware name read at the scan stays.
  EXPECT_EQ(Wireless(1)->ReadFirmwareInfo(), ROVA_DEVICE_ERROR);
  EXPECT_EQ(recordText(Info(m).FW), "RQM_012_003_00045");
}

TEST_F(ReceiverTest, SwitchingToTheUpdateModeByProtocol) {
  PairedDevice features;
  PairedDevice registers;
  registers.index = 2;
  registers.speaks = 0;
  auto fake = StartWith({features, registers});
  // The receiver plus two devices make three handles.
  ASSERT_TRUE(Eventually([&] { return engine_->Devices().CollectHandles().size() == 3; }));
  size_t sent = fake->RequestCount();
  ASSERT_NE(Wireless(2), nullptr);
  // The register-protocol device switches by setting register 0xF0 to OTA.
  EXPECT_EQ(Wireless(2)->SwitchToDfuMode(), ROVA_SUCCESS);
  EXPECT_EQ(Since(fake->Requests(), sent),
            (std::vector<Report>{{0x10, 0x02, 0x80, 0xF0, 'O', 'T', 'A'}}));
  EXPECT_EQ(log_.Count("Switching to DFU mode"), 1u);

  sent = fake->RequestCount();
  ASSERT_NE(Wireless(1), nullptr);
  EXPECT_EQ(Wireless(1)->SwitchToDfuMode(), ROVA_SUCCESS);
  const auto calls = Since(fake->Requests(), sent);
  ASSERT_EQ(calls.size(), 2u);  // look up 0x00C0, then its function 0 with "DFU"
  // The fake puts 0x00C0 at feature index 3, which the second request then uses.
  EXPECT_EQ(calls[0], (Report{0x10, 0x01, 0x00, 0x02, 0x00, 0xC0, 0x00}));
  EXPECT_EQ(calls[1], (Report{0x10, 0x01, 0x03, 0x02, 'D', 'F', 'U'}));
}

}  // namespace
