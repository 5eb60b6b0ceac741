// The receiver bus where it goes wrong easily: notifications it must ignore, devices that
// replace each other in a slot, enumerations that come up short, the receiver kinds,
// names, status bytes, the receiver's configuration bits, and the paired device's writes.
#include <gtest/gtest.h>

#include "devio/error_record.h"
#include "devio/feature.h"
#include "devio/ifeature0003_firmware_info.h"
#include "devio/ifeature0020_config_change.h"
#include "devio/qrp10_command.h"
#include "devio/report.h"
#include "platform/usb_ids.h"
#include "tests/receiver_bus/receiver_bus_fixture.h"

namespace rbtest {
namespace {

using devio::TesselBus;
namespace ids = platform::usb_ids;

// The kind D receiver of the fixture: one slot, protocol 12.
struct Injection {
  const char* what;
  Report report;
  std::vector<std::string> events;  // what the manager announces afterwards
};

class InjectionTest : public ReceiverBusTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(InjectionTest, NotificationsTheBusMustIgnoreOrFollow) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  arrivals.clear();
  ASSERT_TRUE(tap->inject(GetParam().report));
  settle();
  EXPECT_EQ(arrivals.events(), GetParam().events);
  EXPECT_EQ(mouseDevice->removed(), !GetParam().events.empty());
  EXPECT_TRUE(errors.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, InjectionTest,
    ::testing::Values(
        Injection{"OtherProtocolType", {0x10, 1, 0x41, 4, 0x02, 0x34, 0x12}, {}},
        Injection{"ConnectionForIndexZero", {0x10, 0, 0x41, 12, 0x02, 0x34, 0x12}, {}},
        Injection{"ConnectionBeyondTheSlots", {0x10, 2, 0x41, 12, 0x02, 0x34, 0x12}, {}},
        Injection{"UnpairingForIndexZero", {0x10, 0, 0x40, 0x02, 0, 0, 0}, {}},
        Injection{"UnpairingBeyondTheSlots", {0x10, 2, 0x40, 0x02, 0, 0, 0}, {}},
        // Another product arrives in the mouse's slot: the mouse goes before it comes.
        Injection{
            "OtherProductInTheSlot", {0x10, 1, 0x41, 12, 0x02, 0x34, 0x12}, {"-A7E0", "+1234"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A device marked disconnected that sends a report is connected again, unless the report is
// an error answer (another program's command that failed).
TEST_F(ReceiverBusTest, ReportsFromADisconnectedDeviceReconnectItButErrorsDoNot) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  LinkLog links;
  ASSERT_TRUE(links.subscribe(mouseDevice, devio::Delivery::Immediate));
  receiver->setMouseLinked(false);
  ASSERT_TRUE(pump([&] { return links.events() == "d"; }));

  ASSERT_TRUE(tap->inject({0x10, 1, 0x8F, 0x00, 0x10, 0x04, 0}));
  settle();
  EXPECT_FALSE(bus()->device_in_slot(0)->connected());
  EXPECT_EQ(links.events(), "d");

  Report notification(20, 0);
  notification[0] = 0x11;
  notification[1] = 1;
  notification[2] = 0x05;  // a feature's notification (software id 0)
  ASSERT_TRUE(tap->inject(notification));
  // A long report: settle()'s short answer may pass it on the other collection, so wait for
  // the connect it causes.
  ASSERT_TRUE(pump([&] { return links.events() == "dc"; }));
  EXPECT_TRUE(bus()->device_in_slot(0)->connected());
}

// ---- Enumeration ----

size_t replayRequests(const std::vector<Report>& toReceiver) {
  size_t n = 0;
  for (const auto& r : toReceiver) n += (r[2] == 0x80 && r[3] == 0x02 && r[4] == 0x02) ? 1 : 0;
  return n;
}

// A replay that brings no arrival is asked for again, and each shortfall is reported.
TEST_F(ReceiverBusTest, AShortReplayIsRetriedAndReported) {
  sim::ReceiverFaults faults;
  faults.dropReplays = 1;
  start({}, 0, {}, faults);
  ASSERT_TRUE(stack.waitForDevice(ids::kMousePid));
  EXPECT_EQ(replayRequests(sentTo(0xFF)), 2u);
  const auto reported = errors.errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, "TesselBus");
  EXPECT_EQ(reported[0].second, devio::ArrivalCountMismatch);
}

// A receiver whose replays never arrive: three attempts, then the bus settles for nothing
// and is added all the same (no error, nothing to retry).
TEST_F(ReceiverBusTest, ReplaysThatNeverArriveEndAfterThreeAttempts) {
  sim::ReceiverFaults faults;
  faults.dropReplays = -1;
  start({}, 0, {}, faults);
  EXPECT_EQ(replayRequests(sentTo(0xFF)), 3u);
  EXPECT_EQ(errors.errors().size(), 3u);
  EXPECT_TRUE(bus()->paired_devices().empty());
  EXPECT_EQ(stack.manager()->retry_list_size(), 0u);
}

// A paired mouse that is switched off is announced by the replay with its link down. Whether
// the receiver counts it among its devices or not, the enumeration saw what it expected:
// one replay, no error, and the mouse listed, disconnected.
class SwitchedOffTest : public ReceiverBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SwitchedOffTest, APairedMouseThatIsSwitchedOffIsNoShortfall) {
  const bool countsOnlyConnected = GetParam();
  sim::ReceiverConfig config;
  config.mouseLinked = false;
  if (countsOnlyConnected) {
    tap.reset();
  }
  mouse = std::make_shared<sim::SimulatedMouse>();
  receiver = std::make_shared<sim::SimulatedReceiver>(config, mouse);
  tap = std::make_shared<ReceiverTap>(receiver, 0);
  if (countsOnlyConnected) {
    // This receiver's register 0x02 counts the devices in range only.
    tap->setRewrite([](Report& r) {
      if (r.size() >= 7 && r[1] == 0xFF && r[2] == 0x81 && r[3] == 0x02) r[5] = 0;
    });
  }
  plugId = stack.backend()->plug(tap);
  stack.start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  EXPECT_FALSE(mouseDevice->connected());
  EXPECT_EQ(replayRequests(sentTo(0xFF)), 1u);
  EXPECT_TRUE(errors.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Counting, SwitchedOffTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ConnectedOnly" : "PairedDevices";
});

// ---- Receiver kinds ----

struct Kind {
  const char* what;
  uint16_t pid;
  int slots;
  uint8_t protocol;
  uint8_t mouseIndex;  // the last slot of the kind
};

class KindTest : public ReceiverBusTest, public ::testing::WithParamInterface<Kind> {};

// Each receiver kind finds the mouse in its last slot, gives it that slot's path and index,
// and keeps only its own slots' status bytes however many the receiver sends.
TEST_P(KindTest, EachKindHasItsSlotsAndProtocol) {
  const Kind kind = GetParam();
  sim::ReceiverConfig config;
  config.mouse.protocol = kind.protocol;
  config.mouseIndex = kind.mouseIndex;
  start(config, kind.pid);
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  auto b = bus();
  EXPECT_EQ(b->slot_count(), kind.slots);
  EXPECT_EQ(b->protocol_type(), kind.protocol);
  EXPECT_EQ(b->is_two_slot_receiver(), kind.slots == 2);
  EXPECT_EQ(mouseDevice->device_index(), kind.mouseIndex);
  EXPECT_EQ(mouseDevice->path(),
            b->hardware_device()->path() + ":" + std::to_string(kind.mouseIndex - 1));
  EXPECT_TRUE(devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *mouseDevice, devio::IFeature0003FirmwareInfo::kId));
  EXPECT_FALSE(sentTo(kind.mouseIndex).empty());

  tap->setRewrite([](Report& r) {
    if (r.size() >= 10 && r[2] == 0x83 && r[3] == 0xB3) {
      for (int i = 0; i < 6; ++i) r[4 + i] = static_cast<uint8_t>(0x11 + i);
    }
  });
  ASSERT_TRUE(b->refresh_receiver_status());
  std::vector<uint8_t> expected;
  for (int i = 0; i < kind.slots; ++i) expected.push_back(static_cast<uint8_t>(0x11 + i));
  EXPECT_EQ(b->device_statuses(), expected);
  EXPECT_EQ(mouseDevice->receiver_status(), 0x10 + kind.mouseIndex);
}

INSTANTIATE_TEST_SUITE_P(Receivers, KindTest,
                         ::testing::Values(Kind{"A", ids::kReceiverKindA, 6, 4, 3},
                                           Kind{"B", ids::kReceiverKindB, 2, 4, 2},
                                           Kind{"C", ids::kReceiverKindC, 2, 10, 2},
                                           Kind{"D", ids::kReceiverPid, 1, 12, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- Names ----

// The name read of register 0xB5 takes only what the answer holds, whatever its length
// byte says, and the name is read once.
TEST_F(ReceiverBusTest, ThePairedDevicesNameIsReadOnceAndWithinTheAnswer) {
  start();
  auto b = bus();
  auto transport = b->device_in_slot(0);
  ASSERT_TRUE(transport);
  tap->setRewrite([&](Report& r) {
    if (r.size() >= 6 && r[2] == 0x83 && r[3] == 0xB5) r[5] = 200;
  });
  std::string name;
  ASSERT_TRUE(devio::QRP10Command::read_receiver_paired_device_name(b.get(), 0, &name));
  EXPECT_EQ(name, std::string("Arvex Tessaro\0", 14));

  tap->setRewrite(nullptr);
  EXPECT_EQ(transport->name(), "Arvex Tessaro");
  const size_t asked = sentTo(0xFF).size();
  EXPECT_EQ(transport->name(), "Arvex Tessaro");
  EXPECT_EQ(sentTo(0xFF).size(), asked);
}

// A receiver whose long reports are 15 bytes cannot carry a name: the read fails with
// CommandResponseTooShort, and the device's name stays empty, to be asked for again.
TEST_F(ReceiverBusTest, ANameAnswerOfFifteenBytesIsTooShort) {
  tapLongInputLength = 15;
  start();
  auto b = bus();
  auto transport = b->device_in_slot(0);
  ASSERT_TRUE(transport);
  std::string name = "unchanged";
  EXPECT_FALSE(devio::QRP10Command::read_receiver_paired_device_name(b.get(), 0, &name));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_EQ(name, "unchanged");
  const size_t asked = sentTo(0xFF).size();
  EXPECT_EQ(transport->name(), "");
  EXPECT_EQ(transport->name(), "");
  EXPECT_EQ(sentTo(0xFF).size(), asked + 2) << "an empty name is asked for every time";
}

TEST(QRP10CommandTest, WithoutABusEachCommandFailsWithItsOwnMessage) {
  int count = 0, second = 0;
  std::string name;
  struct Case {
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {devio::QRP10Command::set_receiver_connection_state(nullptr),
       "null device pointer passed to set_receiver_connection_state!"},
      {devio::QRP10Command::read_receiver_connection_state(nullptr, &count, &second),
       "null device pointer passed to read_receiver_connection_state!"},
      {devio::QRP10Command::read_receiver_paired_device_name(nullptr, 0, &name),
       "null device pointer passed to read_receiver_paired_device_name!"},
  };
  // Each call left its own record; the last one is on the thread now.
  for (const auto& c : cases) EXPECT_FALSE(c.ok);
  EXPECT_EQ(devio::error_record().err, devio::Qrp10Error11);
  EXPECT_STREQ(devio::error_record().str, cases[2].message);
}

// ---- The receiver's configuration bits ----

// Configuring the mouse tells the receiver that host software looks after it (register
// 0x00 bit 3) and marks its slot (register 0x03); shutting down takes the first back.
TEST_F(ReceiverBusTest, ConfiguringTheMouseSetsTheReceiversBitsAndShutdownClearsThem) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  auto feature = mouseDevice->feature_by_id(devio::IFeature0020ConfigChange::kId);
  ASSERT_TRUE(feature);
  ASSERT_TRUE(mouseDevice->set_configured(feature));
  EXPECT_EQ(receiver->shortRegister(0x00)[1],
            TesselBus::kWirelessNotifications | TesselBus::kSoftwarePresent);
  EXPECT_NE(mouse->cookie(), 0);
  ASSERT_TRUE(mouseDevice->register_pending_change(feature));
  EXPECT_EQ(receiver->shortRegister(0x03)[0], 0x01);

  stack.manager()->shutdown();
  EXPECT_EQ(receiver->shortRegister(0x00)[1], TesselBus::kWirelessNotifications);
  EXPECT_FALSE(bus() && bus()->software_present());
}

// A change asked for while the mouse is out of range, before the library has looked for its
// configuration feature: the claim fails and claims nothing (a cookie never written would
// make the next connect take the configuration for lost). Back in range, the claim writes
// its cookie and the connect after that is still ours.
TEST_F(ReceiverBusTest, AClaimWhileTheMouseIsAwayFailsAndIsMadeWhenItIsBack) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  LinkLog links;
  ASSERT_TRUE(links.subscribe(mouseDevice, devio::Delivery::Immediate));
  auto info = mouseDevice->feature_by_id(devio::IFeature0003FirmwareInfo::kId);
  ASSERT_TRUE(info);

  receiver->setMouseLinked(false);
  ASSERT_TRUE(pump([&] { return links.events() == "d"; }));
  EXPECT_FALSE(info->set_configured());
  EXPECT_EQ(devio::error_record().err, devio::NotConnected);
  EXPECT_FALSE(info->configured());
  EXPECT_FALSE(mouseDevice->configured());

  receiver->setMouseLinked(true);
  ASSERT_TRUE(pump([&] { return links.events() == "dc"; }));
  ASSERT_TRUE(info->set_configured());
  EXPECT_NE(mouse->cookie(), 0);
  EXPECT_EQ(mouse->cookie(), mouseDevice->cookie());

  receiver->setMouseLinked(false);
  ASSERT_TRUE(pump([&] { return links.events() == "dcd"; }));
  receiver->setMouseLinked(true);
  ASSERT_TRUE(pump([&] { return links.events() == "dcdc"; }));
  EXPECT_TRUE(info->configured());
  EXPECT_TRUE(mouseDevice->configured());
}

// ---- The paired device's transport ----

TEST_F(ReceiverBusTest, WritesCarryTheSlotsIndexAndTooShortAReportIsRefused) {
  start();
  auto transport = bus()->device_in_slot(0);
  ASSERT_TRUE(transport);
  const size_t toMouse = sentTo(1).size();
  const size_t toReceiver = sentTo(0xFF).size();
  for (const Report& tooShort : {Report{}, Report{0x10}}) {
    devio::clear_error();
    EXPECT_FALSE(transport->write(tooShort, false));
    EXPECT_EQ(devio::error_record().err, devio::WriteTooShort);
  }
  EXPECT_EQ(sentTo(1).size(), toMouse) << "nothing went out";

  // A root ping as the engine builds it for a device opened directly (index 0xFF) goes out
  // to the mouse's index.
  ASSERT_TRUE(transport->write({0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x5A}, false));
  const auto sent = sentTo(1);
  ASSERT_EQ(sent.size(), toMouse + 1);
  EXPECT_EQ(sent.back()[6], 0x5A);
  EXPECT_EQ(sentTo(0xFF).size(), toReceiver);
}

// Answers that come one command late through the receiver: the engine's workaround for
// them is switched on and the mouse's features still load with the right answers.
TEST_F(ReceiverBusTest, LateAnswersThroughTheReceiverAreCaughtByTheWorkaround) {
  stack.timings.answer_timeout_ms = 200;
  sim::ReceiverFaults faults;
  faults.lateDeviceAnswers = true;
  start({}, 0, {}, faults);
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  auto info = devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *mouseDevice, devio::IFeature0003FirmwareInfo::kId);
  ASSERT_TRUE(info) << devio::error_record().err;
  std::string version;
  ASSERT_TRUE(info->GetFwFormattedVersion(&version));
  EXPECT_EQ(version, "3.2.19");
  EXPECT_TRUE(mouseDevice->brb_active());
}

// ---- Session activity ----

// While the session is inactive the bus lists nothing; when it becomes active again it
// enumerates anew and, finding the same devices, keeps the objects it had.
TEST_F(ReceiverBusTest, BecomingActiveAgainKeepsTheSameDevices) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  auto slot = bus()->device_in_slot(0);
  arrivals.clear();

  stack.manager()->set_active(false);
  stack.drain();
  EXPECT_TRUE(bus()->devices().empty());
  const size_t replays = replayRequests(sentTo(0xFF));
  stack.manager()->set_active(true);
  settle();
  EXPECT_GT(replayRequests(sentTo(0xFF)), replays);
  EXPECT_EQ(bus()->device_in_slot(0), slot);
  EXPECT_FALSE(mouseDevice->removed());
  EXPECT_TRUE(arrivals.events().empty());
}

}  // namespace
}  // namespace rbtest
