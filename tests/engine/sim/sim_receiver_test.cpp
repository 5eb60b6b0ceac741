// The engine against the simulated receiver, which was written from the same wire formats
// by other hands: what one reads into the formats, the other must agree with. These run on
// the real clock with the receiver's own frame timing; time-outs that a case reaches are
// shortened, never waited through.
#include <gtest/gtest.h>

#include <regex>

#include "engine/engine.h"
#include "engine/enumerator.h"
#include "engine/receiver.h"
#include "engine/text.h"
#include "engine/wireless_device.h"
#include "platform/usb_ids.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/engine/support/engine_fixture.h"

namespace {

using namespace enginetest;
using engine::recordText;
using platform::usb_ids::kMousePid;
using platform::usb_ids::kReceiverPid;
using platform::usb_ids::kVendorId;

class SimReceiverTest : public testing::Test {
 protected:
  void SetUp() override { backend_ = sim::SimulatedHidBackend::create(); }
  void TearDown() override {
    ref_ = engine::DeviceRef();
    engine_.reset();
    backend_.reset();
  }

  void Start(const std::string& knobs = "", engine::Timing timing = {}) {
    sim::ReceiverSetup setup;
    std::string error;
    ASSERT_TRUE(sim::parseReceiverKnobs(knobs, setup, &error)) << error;
    mouse_ = std::make_shared<sim::SimulatedMouse>();
    receiver_ = std::make_shared<sim::SimulatedReceiver>(setup.config, mouse_);
    receiver_->setFaults(setup.faults);
    backend_->plug(receiver_);
    ASSERT_TRUE(backend_->waitHotplugIdle());
    engine_ = std::make_unique<engine::Engine>(engine::Engine::Options{backend_, timing});
    ASSERT_EQ(engine_->Initialize(&EventRecorder::Callback, &events_), ROVA_SUCCESS);
    ASSERT_TRUE(events_.Wait(ROVA_EVT_ENUMERATIONCOMPLETE));
    handle_ = Arrival(ROVA_DEVTYPE_RECEIVER);
    ASSERT_NE(handle_, 0u);
  }

  ROVA_HANDLE Arrival(int32_t devType, size_t n = 1) {
    auto e = events_.Wait(
        [&](const Event& ev) {
          ROVA_DEVICE_INFO info{};
          return ev.code == ROVA_EVT_DEVICE_ARRIVAL &&
                 engine_->Devices().GetDeviceInfo(ev.handle, info) && info.DevType == devType;
        },
        n);
    return e ? e->handle : 0;
  }
  ROVA_DEVICE_INFO Info(ROVA_HANDLE h) {
    ROVA_DEVICE_INFO info{};
    EXPECT_TRUE(engine_->Devices().GetDeviceInfo(h, info));
    return info;
  }
  engine::CReceiver& Receiver() {
    ref_ = engine_->Devices().Find(handle_);
    return *ref_.as<engine::CReceiver>();
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  std::shared_ptr<sim::SimulatedReceiver> receiver_;
  EventRecorder events_;
  LogCapture log_;
  std::unique_ptr<engine::Engine> engine_;
  ROVA_HANDLE handle_ = 0;
  engine::DeviceRef ref_;
};

TEST_F(SimReceiverTest, TheScanAnnouncesTheReceiverAndThePairedMouse) {
  Start();
  const ROVA_HANDLE mouse = Arrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  const std::vector<Event> expected = {{handle_, ROVA_EVT_DEVICE_ARRIVAL, 0},
                                       {mouse, ROVA_EVT_DEVICE_ARRIVAL, handle_},
                                       {0, ROVA_EVT_ENUMERATIONCOMPLETE, 0}};
  EXPECT_EQ(events_.Events(), expected);

  const ROVA_DEVICE_INFO r = Info(handle_);
  EXPECT_EQ(r.DevType, 0);
  EXPECT_EQ(r.RadioType, 9);
  EXPECT_EQ(r.ModelID, static_cast<uint32_t>(kVendorId) << 16 | kReceiverPid);
  EXPECT_EQ(recordText(r.Name), "Gaming Tessel receiver [0]");
  EXPECT_EQ(recordText(r.SN), "8A3C5E01");
  EXPECT_EQ(recordText(r.FW), "RQR_039_002_00021");
  EXPECT_EQ(recordText(r.BL), "BL_001_004");
  EXPECT_EQ(r.Flags, 0x106);
  EXPECT_EQ(r.RadioStatus, ROVA_LOCKIDLE);
  EXPECT_EQ(r.DFUStatus, ROVA_DFU_STATUS_UPTODATE);

  const ROVA_DEVICE_INFO m = Info(mouse);
  EXPECT_EQ(m.DevType, ROVA_DEVTYPE_MOUSE);
  EXPECT_EQ(m.Parent, handle_);
  EXPECT_EQ(m.RadioType, 9);
  EXPECT_EQ(m.ModelID, 0x30000u + kMousePid);
  EXPECT_EQ(recordText(m.Name), "Arvex Tessaro");
  EXPECT_EQ(recordText(m.SN), "A7E0-5A-17-C0-DE");
  EXPECT_EQ(m.RadioStatus, ROVA_ACTIVE);
  // The mouse answers its firmware-information feature over the air.
  EXPECT_TRUE(std::regex_match(recordText(m.FW),
                               std::regex(R"([A-Z]{3}_[0-9a-f]{3}_[0-9a-f]{3}_[0-9a-f]{5})")))
      << recordText(m.FW);
  EXPECT_NE(recordText(m.FW), "UNK_000_000_00000");
  EXPECT_EQ(receiver_->shortRegister(0x00)[1] & 0x01, 0x01);
}

TEST_F(SimReceiverTest, FirmwareVersionsOfTheKnobsReadBackAsTheToolReadsThem) {
  for (const auto& [knob, fw] : std::vector<std::pair<std::string, std::string>>{
           {"old-receiver", "RQR_039_001_00020"}, {"current-receiver", "RQR_039_002_00034"}}) {
    SCOPED_TRACE(knob);
    Start(knob);
    EXPECT_EQ(recordText(Info(handle_).FW), fw);
    engine_.reset();
    backend_->unplug(*backend_->plugOf(*receiver_));
    events_.Clear();
  }
}

TEST_F(SimReceiverTest, PairingUnpairingAndLinkLoss) {
  Start();
  const ROVA_HANDLE mouse = Arrival(ROVA_DEVTYPE_MOUSE);
  events_.Clear();

  // Unpair: the receiver says the device left.
  engine::DeviceRef m = engine_->Devices().Find(mouse);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Unpair(), ROVA_SUCCESS);
  m = engine::DeviceRef();
  ASSERT_TRUE(events_.Wait(ROVA_EVT_DEVICE_REMOVAL));
  EXPECT_EQ(events_.Events()[0], (Event{mouse, ROVA_EVT_DEVICE_REMOVAL, ROVA_DEVTYPE_MOUSE}));

  // Open the lock; the mouse pairs again; the lock closes with "a device paired".
  events_.Clear();
  EXPECT_EQ(Receiver().OpenPairingLock(30), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_TRUE(receiver_->lockOpen());
  ASSERT_TRUE(receiver_->pairMouse());
  ASSERT_TRUE(events_.Wait(ROVA_EVT_PAIRINGSTATUS));
  const ROVA_HANDLE again = Arrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS, 2));
  EXPECT_EQ(events_.Of(ROVA_EVT_WIRELESS_STATUS),
            (std::vector<Event>{{handle_, ROVA_EVT_WIRELESS_STATUS, ROVA_OPENLOCK},
                                {handle_, ROVA_EVT_WIRELESS_STATUS, ROVA_LOCKIDLE}}));
  EXPECT_EQ(events_.Of(ROVA_EVT_PAIRINGSTATUS),
            (std::vector<Event>{{handle_, ROVA_EVT_PAIRINGSTATUS, 0}}));
  EXPECT_TRUE(log_.WaitFor("New Pairing successful: Device [Arvex Tessaro"));

  // Out of range and back.
  events_.Clear();
  receiver_->setMouseLinked(false);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_EQ(Info(again).RadioStatus, ROVA_LINKLOSS);
  receiver_->setMouseLinked(true);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS, 2));
  EXPECT_EQ(Info(again).RadioStatus, ROVA_ACTIVE);
}

TEST_F(SimReceiverTest, AnEngineClosedLockReportsNoPairingResult) {
  Start();
  EXPECT_EQ(Receiver().OpenPairingLock(30), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS));
  EXPECT_EQ(Receiver().OpenPairingLock(0), ROVA_SUCCESS);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_WIRELESS_STATUS, 2));
  EXPECT_FALSE(receiver_->lockOpen());
  // The receiver says "closed without a pairing": the engine closed it itself.
  EXPECT_TRUE(events_.Of(ROVA_EVT_PAIRINGSTATUS).empty());
}

// A receiver back from a restart has its notifications off until the host switches them on,
// and the scan that does so runs beside a host that opens the lock at the receiver's
// arrival. The lock must still be heard opening and closing: a closing unheard leaves
// whoever waits for it waiting for ever.
TEST_F(SimReceiverTest, ALockOpenedWhileNotificationsAreOffIsHeardOpeningAndClosing) {
  Start("no-paired-mouse,lock-expires,lock-seconds=1");
  receiver_->foreignWrite(0x00, {0, 0, 0});  // the switch as a restart leaves it
  ASSERT_EQ(receiver_->shortRegister(0x00)[1] & 0x01, 0);
  events_.Clear();
  EXPECT_EQ(Receiver().OpenPairingLock(30), ROVA_SUCCESS);
  EXPECT_EQ(receiver_->shortRegister(0x00)[1] & 0x01, 0x01);
  ASSERT_TRUE(events_.Wait(ROVA_EVT_PAIRINGSTATUS));
  EXPECT_EQ(events_.Of(ROVA_EVT_WIRELESS_STATUS),
            (std::vector<Event>{{handle_, ROVA_EVT_WIRELESS_STATUS, ROVA_OPENLOCK},
                                {handle_, ROVA_EVT_WIRELESS_STATUS, ROVA_LOCKIDLE}}));
  EXPECT_EQ(events_.Of(ROVA_EVT_PAIRINGSTATUS),
            (std::vector<Event>{{handle_, ROVA_EVT_PAIRINGSTATUS, 1}}));
}

TEST_F(SimReceiverTest, ALinkLostMouseIsAnnouncedAndRefusedCommands) {
  Start("link-loss");
  const ROVA_HANDLE mouse = Arrival(ROVA_DEVTYPE_MOUSE);
  ASSERT_NE(mouse, 0u);
  EXPECT_EQ(Info(mouse).RadioStatus, ROVA_LINKLOSS);
  engine::DeviceRef m = engine_->Devices().Find(mouse);
  int raw = 0;
  EXPECT_EQ(m->SetRegister(0xF0, {'O', 'T', 'A'}, &raw), ROVA_LINK_LOSS);
  EXPECT_EQ(raw, -9);
}

TEST_F(SimReceiverTest, NoPairedMouseAndADroppedReplay) {
  Start("no-paired-mouse");
  EXPECT_EQ(events_.Of(ROVA_EVT_DEVICE_ARRIVAL).size(), 1u);
  engine_.reset();
  backend_->unplug(*backend_->plugOf(*receiver_));
  events_.Clear();

  engine::Timing quick;
  quick.scanRetryPeriod = std::chrono::milliseconds(20);  // shortened, not waited through
  Start("drop-replay=1", quick);
  EXPECT_NE(Arrival(ROVA_DEVTYPE_MOUSE), 0u);
  EXPECT_EQ(log_.Count("Calling Scan() Retry count = 1"), 1u);
}

// Register answers faster than a millisecond, each sent again 100 ms later: the engine
// takes the copy. On the real clock a loaded machine may see a fast answer late (then it is
// simply taken); whatever was suspected must have been resolved by the copy.
TEST_F(SimReceiverTest, FastCopiedAnswersAreContentionAndTheRealOneIsUsed) {
  Start("fast-copy=2");
  EXPECT_EQ(log_.Count("Contention problem properly detected and fixed"),
            log_.Count("Contention Error"));
  EXPECT_EQ(log_.Count("Qorp contention false positive"), 0u);
  EXPECT_EQ(recordText(Info(handle_).SN), "8A3C5E01");
  EXPECT_EQ(recordText(Info(handle_).FW), "RQR_039_002_00021");
}

TEST_F(SimReceiverTest, BusyAnswersAreRetried) {
  engine::Timing quick;
  quick.busyRetryDelay = std::chrono::milliseconds(5);
  Start("busy=3", quick);
  EXPECT_EQ(recordText(Info(handle_).SN), "8A3C5E01");  // the first command got through
  EXPECT_EQ(log_.Count(" Device busy"), 3u);
}

TEST_F(SimReceiverTest, SwitchingTheMouseToItsUpdateMode) {
  Start();
  engine::DeviceRef m = engine_->Devices().Find(Arrival(ROVA_DEVTYPE_MOUSE));
  auto* mouse = m.as<engine::CWirelessDevice>();
  ASSERT_NE(mouse, nullptr);
  const int protocol = mouse->ProtocolVersion();
  EXPECT_TRUE(protocol == engine::kProtocolFeature2 || protocol == engine::kProtocolFeature4)
      << protocol;
  const ROVASTATUS s = mouse->SwitchToDfuMode();
  // The mouse has its DFU-control feature; what it answers there is the mouse's business.
  EXPECT_TRUE(s == ROVA_SUCCESS || s == ROVA_DEVICE_ERROR) << s;
}

}  // namespace
