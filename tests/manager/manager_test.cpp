/*
 * Tests DeviceManager on the fixture's FakeBus. Covered are lazy initialisation and its retry
 * after a failed enumeration, and the configuration items that choose which devices are admitted
 * and rebuild the bus stack when changed. Also covered are one device per path, removal by path,
 * shutdown, the software id and the data directory. Plug and unplug notices queue work on the
 * manager's run loop, so each test drains the queue before it checks the recorder.
 * ReceiverRetryTest installs a virtual clock to step the timer that re-enumerates a receiver whose
 * paired devices could not be listed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devio/error_record.h"
#include "platform/clock.h"
#include "platform/usb_ids.h"
#include "tests/manager/manager_fixture.h"
#include "tests/support/wait.h"

namespace mgrtest {
namespace {

using devio::IHardwareDevice;
namespace ids = platform::usb_ids;

TEST_F(ManagerTest, DirectDevicesArriveOnlyOnceTheirItemIsSet) {
  bus->plug(bus->make("/mouse", ids::kMousePid), false);
  EXPECT_TRUE(manager->devices().empty());  // items 4 and 5 clear by default
  EXPECT_TRUE(recorder.arrivals.empty());

  ASSERT_TRUE(manager->config_set(5, true));  // rebuilds the stack and enumerates again
  drain();
  // One build comes from the lazy init in devices(), the second from the rebuild that config_set
  // caused.
  EXPECT_EQ(bus_builds, 2);
  ASSERT_EQ(manager->devices().size(), 1u);
  EXPECT_EQ(recorder.arrivals, std::vector<std::string>{"/mouse"});
}

TEST_F(ManagerTest, FilterFollowsBusTypeAndItems) {
  struct Case {
    uint16_t pid;
    int bus_type;
    unsigned item;  // the item that admits it; 99: always admitted
  };
  // Direct HID needs item 5; a receiver, or a device behind one, needs item 4; classic Bluetooth
  // needs item 0 and LE item 1; LE GATT arrives with every item clear.
  const Case cases[] = {
      {ids::kMousePid, IHardwareDevice::kDirectHid, 5},
      {ids::kReceiverPid, IHardwareDevice::kDirectHid, 4},
      {ids::kMousePid, IHardwareDevice::kBehindReceiver, 4},
      {ids::kMousePid, IHardwareDevice::kBluetoothClassic, 0},
      {ids::kMousePid, IHardwareDevice::kBluetoothLe, 1},
      {ids::kMousePid, IHardwareDevice::kBluetoothLeGatt, 99},
  };
  // Receivers answer their enumeration here, so the receiver case arrives without leaving a retry
  // pending.
  manager->receiver_failing = false;
  manager->devices();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // A rebuild also announces the devices plugged in earlier cases again, so each case gets its
    // own path and the check counts only that path.
    const std::string path = "/dev" + std::to_string(n++);
    // With all four items clear, the filter admits only GATT. Each change may rebuild the stack,
    // so the queue is drained before arrivals are cleared.
    for (unsigned item : {0u, 1u, 4u, 5u}) manager->config_set(item, false);
    drain();
    recorder.arrivals.clear();
    bus->plug(bus->make(path + "a", c.pid, c.bus_type));
    drain();
    EXPECT_EQ(recorder.arrivals.size(), c.item == 99 ? 1u : 0u);
    if (c.item == 99) continue;
    manager->config_set(c.item, true);  // rebuild: the device is enumerated again
    drain();
    EXPECT_EQ(std::count(recorder.arrivals.begin(), recorder.arrivals.end(), path + "a"), 1);
  }
}

TEST_F(ManagerTest, SameHardwareTwiceMakesOneDevice) {
  manager->config_set(5, true);
  manager->devices();
  auto hw = bus->make("/mouse", ids::kMousePid);
  bus->plug(hw);
  // The same object twice, then a new object with the same path: devices are keyed by path, so all
  // three give one device and one arrival.
  bus->plug(hw);
  bus->plug(bus->make("/mouse", ids::kMousePid));  // a second object for the same interface
  drain();
  EXPECT_EQ(manager->devices().size(), 1u);
  EXPECT_EQ(recorder.arrivals.size(), 1u);
}

TEST_F(ManagerTest, UnplugFindsTheDeviceByPathThoughTheTransportObjectIsNew) {
  manager->config_set(5, true);
  manager->devices();
  bus->plug(bus->make("/mouse", ids::kMousePid));
  bus->plug(bus->make("/keyboard", ids::kMousePid + 7));
  drain();
  ASSERT_EQ(manager->devices().size(), 2u);

  bus->unplug("/mouse", ids::kMousePid);
  drain();
  EXPECT_EQ(recorder.removals, std::vector<std::string>{"/mouse"});
  ASSERT_EQ(manager->devices().size(), 1u);
  EXPECT_EQ(manager->devices()[0]->path(), "/keyboard");
  EXPECT_TRUE(manager->devices_on_bus(bus).size() == 1u);

  bus->unplug("/nothing", 1);  // unknown: nothing happens
  drain();
  EXPECT_EQ(recorder.removals.size(), 1u);

  // Plugged again, it arrives again.
  bus->plug(bus->make("/mouse", ids::kMousePid));
  drain();
  // The arrivals are /mouse, /keyboard and /mouse again: 3 in all.
  EXPECT_EQ(recorder.arrivals.size(), 3u);
}

TEST_F(ManagerTest, DevicesThatDoNotOpenAreIgnored) {
  manager->config_set(5, true);
  manager->devices();
  auto hw = bus->make("/closed", ids::kMousePid);
  // open() fails, so the device is dropped before it is added or announced.
  hw->opens = false;
  bus->plug(hw);
  drain();
  EXPECT_TRUE(manager->devices().empty());
  EXPECT_TRUE(recorder.arrivals.empty());
}

TEST_F(ManagerTest, FailedEnumerationFailsLazyInitAndIsTriedAgain) {
  bus->fail_enumeration = true;
  // Enumeration fails, so initialisation is not marked done and the next devices() call tries
  // again.
  EXPECT_TRUE(manager->devices().empty());
  EXPECT_FALSE(manager->initialised());
  bus->fail_enumeration = false;
  manager->devices();
  EXPECT_TRUE(manager->initialised());
  EXPECT_EQ(bus->subscriber_count(), 1u);  // the failed attempt left no subscription behind
}

TEST_F(ManagerTest, ShutdownRemovesWithoutRemovalEventsAndQueuesNothingMore) {
  manager->config_set(5, true);
  manager->devices();
  bus->plug(bus->make("/mouse", ids::kMousePid));
  drain();
  auto device = manager->devices().at(0);
  // Shutdown drops the devices without announcing removals, and later bus notices queue nothing.
  manager->shutdown();
  EXPECT_TRUE(recorder.removals.empty());
  bus->plug(bus->make("/late", ids::kMousePid));
  EXPECT_EQ(manager->queued_events(), 0u);
  EXPECT_TRUE(manager->devices().empty());
}

TEST_F(ManagerTest, ConfigurationItems) {
  for (unsigned item = 0; item < 8; ++item) {
    // Seeded with true so that a call returning success without writing shows up as a wrong value.
    bool def = true, cur = true;
    ASSERT_TRUE(manager->config_default(item, &def));
    ASSERT_TRUE(manager->config_get(item, &cur));
    // Only items 2 and 7 default to true, and each item starts at its default.
    EXPECT_EQ(def, item == 2 || item == 7) << item;
    EXPECT_EQ(cur, def) << item;
  }
  bool v;
  devio::clear_error();
  EXPECT_FALSE(manager->config_get(8, &v));
  EXPECT_EQ(devio::error_record().err, devio::InvalidConfigItem);
  devio::clear_error();
  EXPECT_FALSE(manager->config_set(8, true));
  EXPECT_EQ(devio::error_record().err, devio::InvalidConfigItem);
  EXPECT_FALSE(manager->config_default(9, &v));

  // Item 6 is shared by every manager of the process.
  ASSERT_TRUE(manager->config_set(6, true));
  // A fresh manager, never initialised, reads the value set through the other one. The item is
  // reset afterwards so later tests see its default.
  devio::DeviceManager other;
  ASSERT_TRUE(other.config_get(6, &v));
  EXPECT_TRUE(v);
  manager->config_set(6, false);
}

TEST_F(ManagerTest, SoftwareIdIsChosenOnceInRangeAndKeepsFourBits) {
  const unsigned first = manager->swid();
  EXPECT_GE(first, 10u);
  EXPECT_LE(first, 14u);
  EXPECT_EQ(manager->swid(), first);
  // Only the low four bits are kept: 0x1B & 0xF = 0xB.
  manager->swid(0x1B);
  EXPECT_EQ(manager->swid(), 0xBu);
}

TEST_F(ManagerTest, DataDirectoryGetsATrailingSeparator) {
  manager->devices();
  // A separator is added only when the path ends in neither '/' nor '\\'. The empty string stays
  // empty. The stored value is also passed on to the bus.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/cache/arvex", "/var/cache/arvex/"},
      {"/var/cache/arvex/", "/var/cache/arvex/"},
      {"C:\\cache\\", "C:\\cache\\"},
      {"", ""},
  };
  for (auto [given, stored] : cases) {
    manager->persistent_data_directory(given);
    EXPECT_EQ(manager->persistent_data_directory_value(), stored);
    EXPECT_EQ(bus->directory, stored);
  }
}

TEST_F(ManagerTest, ActiveChangeRefreshesEveryBus) {
  // The bus is made first, so the baseline count includes the first enumeration.
  manager->devices();
  const int before = bus->enumerations;
  manager->set_active(false);
  drain();
  EXPECT_FALSE(manager->is_active());
  // Going inactive does not enumerate; becoming active again enumerates each bus once, giving
  // before + 1.
  EXPECT_EQ(bus->enumerations, before);
  manager->set_active(true);
  drain();
  EXPECT_TRUE(manager->is_active());
  EXPECT_EQ(bus->enumerations, before + 1);
}

// The receiver retry runs on virtual time.
class ReceiverRetryTest : public ManagerTest {
 protected:
  // The clock is installed before the manager is made, so the manager's timers wait on it. Item 4
  // admits the receiver.
  void SetUp() override {
    platform::setClockForTesting(&clock);
    ManagerTest::SetUp();
    manager->config_set(4, true);
    manager->devices();
  }
  // The manager is shut down before the clock is removed, while the retry thread may still be
  // waiting on that clock.
  void TearDown() override {
    ManagerTest::TearDown();
    platform::setClockForTesting(nullptr);
  }

  // Lets the retry timer run out after `ms` and runs what it queued. False when nothing
  // was queued (no timer ran).
  bool expire(int ms) {
    // The retry timer counts down: its thread waits on the clock.
    if (!arvex_test::waitUntil([&] { return clock.waiters() == 1; })) return false;
    // Short of the delay, nothing fires: the countdown looks at the clock and waits on (it
    // may pass from its half-way wait to its last one meanwhile).
    clock.advance(std::chrono::milliseconds(ms - 1));
    if (!arvex_test::waitUntil([&] { return clock.waiters() == 1 && clock.waitersCaughtUp(); })) {
      return false;
    }
    // Nothing may be queued one millisecond short of the delay; the last millisecond must then
    // fire the retry.
    if (manager->queued_events() != 0) return false;
    clock.advance(std::chrono::milliseconds(1));
    if (!arvex_test::waitUntil([&] { return manager->queued_events() != 0; })) return false;
    drain();
    return true;
  }

  platform::VirtualClock clock;
};

TEST_F(ReceiverRetryTest, GivesUpAfterNineRetriesWithTwoUnreportedErrors) {
  bus->plug(bus->make("/receiver", ids::kReceiverPid));
  drain();
  EXPECT_EQ(recorder.arrivals, std::vector<std::string>{"/receiver"});  // announced anyway
  EXPECT_EQ(manager->retry_list_size(), 1u);

  // Nine retries: 2 s first, then 8 s, doubling up to 1024 s. Counting the attempt made at the
  // plug, the receiver is enumerated 10 times.
  const int delays[] = {2000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 1024000};
  for (int ms : delays) {
    SCOPED_TRACE(ms);
    EXPECT_TRUE(recorder.errors.empty());
    ASSERT_TRUE(expire(ms));
  }
  // Both errors come only after the last retry: the receiver's own failure, and the manager's
  // notice that every attempt failed.
  EXPECT_EQ(recorder.errors, (std::vector<std::string>{
                                 "TesselBus", "DeviceManager::addBus retry failed all attempts"}));
  EXPECT_EQ(recorder.codes.at(0), devio::ReceiverEnumerationFailed);
  EXPECT_EQ(manager->retry_list_size(), 0u);
  EXPECT_EQ(manager->retry_count(), 0);
  EXPECT_EQ(manager->receivers.at(0)->enumerations, 10);
}

TEST_F(ReceiverRetryTest, RetrySucceedsWhenTheReceiverAnswers) {
  bus->plug(bus->make("/receiver", ids::kReceiverPid));
  drain();
  // The first retry still fails. The receiver answers from the second retry, at 8000 ms, which
  // ends the retries with no error reported.
  ASSERT_TRUE(expire(2000));
  manager->receivers.at(0)->failing = false;
  ASSERT_TRUE(expire(8000));
  EXPECT_EQ(manager->retry_list_size(), 0u);
  EXPECT_EQ(manager->retry_count(), 0);
  EXPECT_TRUE(recorder.errors.empty());

  // Unplugging the receiver takes its bus away with it.
  bus->unplug("/receiver", ids::kReceiverPid);
  drain();
  EXPECT_EQ(recorder.removals, std::vector<std::string>{"/receiver"});
  // The receiver is itself a bus, and once it is unplugged nothing stays subscribed to it.
  EXPECT_EQ(static_cast<devio::IHardwareBus&>(*manager->receivers.at(0)).subscriber_count(), 0u);
}

}  // namespace
}  // namespace mgrtest
