// The receiver bus on the simulated receiver: the receiver as a bus, its paired mouse as a
// device answering feature commands through it, and the events of pairing, unpairing,
// link loss and another program's write to the notification register.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devio/config_items.h"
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

constexpr uint8_t kMouseLo = ids::kMousePid & 0xFF, kMouseHi = ids::kMousePid >> 8;

uint8_t notificationBits(const sim::SimulatedReceiver& r) {
  return r.shortRegister(0x00)[1];
}

TEST_F(ReceiverBusTest, TheReceiverIsABusAndItsMouseAnswersFeatureCommandsThroughIt) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  auto b = bus();
  EXPECT_EQ(b->slot_count(), 1);
  EXPECT_EQ(b->protocol_type(), 12);
  EXPECT_FALSE(b->is_two_slot_receiver());
  // The receiver sends its notifications now.
  EXPECT_EQ(notificationBits(*receiver) & TesselBus::kWirelessNotifications,
            TesselBus::kWirelessNotifications);

  EXPECT_EQ(mouseDevice->bus_type(), 1);
  EXPECT_EQ(mouseDevice->device_index(), 1);
  EXPECT_EQ(mouseDevice->path(), b->hardware_device()->path() + ":0");
  EXPECT_EQ(mouseDevice->receiver(), std::static_pointer_cast<devio::IReceiver>(b));
  EXPECT_EQ(mouseDevice->name(), "Arvex Tessaro");
  ASSERT_EQ(b->paired_devices().size(), 1u);
  EXPECT_EQ(b->paired_devices()[0], mouseDevice);

  auto info = devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *mouseDevice, devio::IFeature0003FirmwareInfo::kId);
  ASSERT_TRUE(info) << devio::error_record().err;
  std::string version;
  ASSERT_TRUE(info->GetFwFormattedVersion(&version));
  EXPECT_EQ(version, "3.2.19");
  // Every request reached the mouse with its device index, none addressed to 0xFF.
  EXPECT_GT(sentTo(1).size(), 3u);
  EXPECT_EQ(arrivals.events(), (std::vector<std::string>{"+A7E8", "+A7E0"}));
  EXPECT_TRUE(errors.errors().empty());
}

// Pairing through the lock: the lock's opening and closing are announced, the mouse that
// pairs arrives as a new device.
TEST_F(ReceiverBusTest, PairingAnnouncesTheLockAndTheNewDevice) {
  sim::ReceiverConfig config;
  config.mousePaired = false;
  config.autoPair = false;
  start(config);
  EXPECT_TRUE(bus()->devices().empty());
  EXPECT_TRUE(errors.errors().empty()) << "an empty receiver is no error";
  LockLog locks;
  ASSERT_TRUE(locks.subscribe(bus(), devio::Delivery::Immediate));

  ASSERT_TRUE(bus()->open_lock());
  ASSERT_TRUE(locks.changes.waitFor([](const auto& v) { return v.size() == 1; }));
  EXPECT_EQ(locks.changes.get()[0], std::make_pair(1, 0));
  ASSERT_TRUE(receiver->pairMouse());
  ASSERT_TRUE(stack.waitForDevice(ids::kMousePid));
  ASSERT_TRUE(locks.changes.waitFor([](const auto& v) { return v.size() == 2; }));
  EXPECT_EQ(locks.changes.get()[1],
            std::make_pair(0, static_cast<int>(sim::SimulatedReceiver::kLockPaired)));
  EXPECT_EQ(arrivals.events(), (std::vector<std::string>{"+A7E8", "+A7E0"}));

  ASSERT_TRUE(bus()->open_lock());
  ASSERT_TRUE(bus()->close_lock());
  ASSERT_TRUE(locks.changes.waitFor([](const auto& v) { return v.size() == 4; }));
  EXPECT_EQ(locks.changes.get()[3],
            std::make_pair(0, static_cast<int>(sim::SimulatedReceiver::kLockClosedNoPairing)));
}

TEST_F(ReceiverBusTest, UnpairingRemovesTheDevice) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  std::vector<devio::Byte> answer;
  // As the receiver's own pairing utility does it: unpair device 1.
  ASSERT_TRUE(bus()->register_command(devio::kSetShortRegister, 0xB2, {0x03, 0x01, 0x00}, answer));
  ASSERT_TRUE(pump([&] { return mouseDevice->removed(); }));
  EXPECT_EQ(arrivals.events(), (std::vector<std::string>{"+A7E8", "+A7E0", "-A7E0"}));
  EXPECT_EQ(bus()->device_in_slot(0), nullptr);
  EXPECT_TRUE(bus()->paired_devices().empty());
}

// The mouse out of range: its device disconnects and refuses commands at once; back in
// range, it connects and answers again.
TEST_F(ReceiverBusTest, LinkLossDisconnectsTheDeviceAndItsReturnConnectsIt) {
  start();
  auto mouseDevice = stack.waitForDevice(ids::kMousePid);
  ASSERT_TRUE(mouseDevice);
  ASSERT_TRUE(mouseDevice->connected());
  LinkLog links;
  ASSERT_TRUE(links.subscribe(mouseDevice, devio::Delivery::Immediate));
  auto transport = bus()->device_in_slot(0);

  receiver->setMouseLinked(false);
  ASSERT_TRUE(pump([&] { return links.events() == "d"; }));
  EXPECT_FALSE(mouseDevice->connected());
  EXPECT_FALSE(transport->verify_connection_following_timeout());
  const size_t sent = sentTo(1).size();
  EXPECT_FALSE(devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *mouseDevice, devio::IFeature0003FirmwareInfo::kId));
  EXPECT_EQ(devio::error_record().err, devio::NotConnected);
  EXPECT_EQ(sentTo(1).size(), sent) << "nothing goes out to a device without a link";

  receiver->setMouseLinked(true);
  ASSERT_TRUE(pump([&] { return links.events() == "dc"; }));
  EXPECT_TRUE(mouseDevice->connected());
  // Only a write shows that the device is reachable again after a time-out.
  EXPECT_FALSE(transport->verify_connection_following_timeout());
  EXPECT_TRUE(devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *mouseDevice, devio::IFeature0003FirmwareInfo::kId));
  EXPECT_TRUE(transport->verify_connection_following_timeout());
}

// Another program clears register 0x00: the bus sets what it had set again, once, and its
// own write, which it sees as well, changes nothing more. With software present set, both
// bits come back; without, only the notifications bit.
class ForeignWriteTest : public ReceiverBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForeignWriteTest, AForeignWriteToRegisterZeroIsUndoneOnce) {
  const bool softwarePresent = GetParam();
  start();
  auto b = bus();
  if (softwarePresent) {
    ASSERT_TRUE(b->set_software_present());
  }
  const uint8_t expected = softwarePresent ? 0x09 : 0x01;
  ASSERT_EQ(notificationBits(*receiver), expected);
  struct Seen : devio::Subscriber<devio::IReceiver::RegisterZeroOverwritten> {
    void onRegisterZeroOverwritten() override { ++count; }
    std::atomic<int> count{0};
  } seen;
  ASSERT_TRUE(seen.subscribe(b, devio::Delivery::Immediate));
  auto writesToRegisterZero = [&] {
    size_t n = 0;
    for (const auto& r : sentTo(0xFF)) n += (r[2] == 0x80 && r[3] == 0x00) ? 1 : 0;
    return n;
  };
  const size_t before = writesToRegisterZero();

  receiver->foreignWrite(0x00, {0, 0, 0});
  ASSERT_TRUE(pump([&] { return notificationBits(*receiver) == expected; }));
  // The restore's own write comes back as one more overwrite, which finds nothing to do.
  settle();
  settle();
  EXPECT_EQ(writesToRegisterZero() - before, 1u);
  EXPECT_GE(seen.count.load(), 2);
  // Notifications flow again: a link change is seen.
  receiver->setMouseLinked(false);
  ASSERT_TRUE(pump([&] { return !b->device_in_slot(0)->connected(); }));
}

INSTANTIATE_TEST_SUITE_P(SoftwarePresent, ForeignWriteTest, ::testing::Bool());

// The mouse behind the receiver keeps its feature cache file too: its path (the receiver's
// and the slot) is the same in the next run, which loads its features from the file
// without asking the mouse for its feature table.
TEST(ReceiverBusCacheTest, ASecondRunLoadsThePairedMousesFeaturesFromItsFile) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string folder = std::string(data != nullptr ? data : "/tmp") + "/receiver-cache/";
  std::filesystem::remove_all(folder);
  auto run = [&](std::vector<int>* ids) {
    arvex_test::SimStack stack;
    stack.manager()->config_set(devio::config::receivers_active, true);
    stack.manager()->persistent_data_directory(folder);
    auto mouse = std::make_shared<sim::SimulatedMouse>();
    auto receiver = std::make_shared<sim::SimulatedReceiver>(sim::ReceiverConfig{}, mouse);
    const uint64_t plug = stack.backend()->plug(receiver);
    stack.start();
    auto device = stack.waitForDevice(ids::kMousePid);
    EXPECT_TRUE(device);
    if (!device) return size_t{0};
    for (const auto& f : device->features()) ids->push_back(f->id());
    size_t requests = 0;
    for (const auto& path : stack.backend()->paths(plug)) {
      for (const auto& r : stack.backend()->received(path)) {
        if (r[1] != 1) continue;
        requests += ((r[2] == 0x00 && (r[3] >> 4) == 0) || r[2] == 0x01) ? 1 : 0;
      }
    }
    return requests;
  };
  std::vector<int> first, second;
  EXPECT_GT(run(&first), 5u);
  EXPECT_EQ(run(&second), 0u);
  EXPECT_GT(first.size(), 5u);
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace rbtest
