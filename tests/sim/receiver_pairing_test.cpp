// The simulated receiver's pairing lock, pairing and unpairing, link loss, and the mouse's
// reports carried over the air.
#include <gtest/gtest.h>

#include "tests/sim/receiver_fixture.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

const Report kLockOpened = {0x10, 0xFF, 0x4A, 1, 0, 0, 0};
Report lockClosed(uint8_t error) {
  return {0x10, 0xFF, 0x4A, 0, error, 0, 0};
}
const Report kMouseConnected = {0x10, 1, 0x41, 12, 0x02, 0xE0, 0xA7};
const Report kMouseLinkLost = {0x10, 1, 0x41, 12, 0x42, 0xE0, 0xA7};
Report setAnswer(uint8_t address) {
  return {0x10, 0xFF, 0x80, address, 0, 0, 0};
}

class ReceiverPairingTest : public ReceiverFixture {
 protected:
  Report next() {
    auto r = client->next();
    EXPECT_TRUE(r.has_value()) << "nothing came";
    return r ? r->report : Report{};
  }
  void openLock(uint8_t seconds) {
    EXPECT_EQ(ask(setShort(0xB2, {0x01, 0, seconds})), setAnswer(0xB2));
    EXPECT_EQ(next(), kLockOpened);
  }
};

TEST_F(ReceiverPairingTest, TheLockClosesAfterItsTimeWhenNothingPairs) {
  start("no-paired-mouse,lock-expires");
  enableNotifications();
  openLock(5);
  EXPECT_TRUE(receiver->lockOpen());
  clock.advance(4999ms);
  expectNothingBefore(getShort(0x00));
  clock.advance(1ms);
  EXPECT_EQ(next(), lockClosed(1));
  EXPECT_FALSE(receiver->lockOpen());

  // Opened without a time (as the device library does): the receiver's own 30 seconds.
  openLock(0);
  clock.advance(29999ms);
  expectNothingBefore(getShort(0x00));
  clock.advance(1ms);
  EXPECT_EQ(next(), lockClosed(1));
}

// lock-seconds=S: the lock lasts S seconds whatever time the host asked for, so that a
// run of the tool meets the lock's end in moments.
TEST_F(ReceiverPairingTest, LockSecondsOverridesTheTimeTheHostAsks) {
  start("no-paired-mouse,lock-expires,lock-seconds=2");
  enableNotifications();
  for (uint8_t asked : {30, 0}) {
    SCOPED_TRACE(static_cast<int>(asked));
    openLock(asked);
    clock.advance(1999ms);
    expectNothingBefore(getShort(0x00));
    clock.advance(1ms);
    EXPECT_EQ(next(), lockClosed(1));
  }
  for (const char* bad : {"lock-seconds=0", "lock-seconds=256", "lock-seconds"}) {
    sim::ReceiverSetup setup;
    EXPECT_FALSE(sim::parseReceiverKnobs(bad, setup)) << bad;
  }
}

// lose-lock-closed: the lock closes all the same, but its notification never arrives.
TEST_F(ReceiverPairingTest, ALostClosingLeavesTheHostUnaware) {
  start("no-paired-mouse,lock-expires,lose-lock-closed");
  enableNotifications();
  openLock(5);
  clock.advance(5s);
  expectNothingBefore(getShort(0x00));
  EXPECT_FALSE(receiver->lockOpen());
  EXPECT_EQ(receiver->faultsStruck(), 1);
}

TEST_F(ReceiverPairingTest, AHostClosesTheLock) {
  start("no-paired-mouse,lock-expires");
  enableNotifications();
  openLock(30);
  EXPECT_EQ(ask(setShort(0xB2, {0x02, 0, 0})), setAnswer(0xB2));
  EXPECT_EQ(next(), lockClosed(1));
  // Closing a closed lock only answers, and the first lock's time-out is void.
  EXPECT_EQ(ask(setShort(0xB2, {0x02, 0, 0})), setAnswer(0xB2));
  clock.advance(31s);
  expectNothingBefore(getShort(0x00));
}

TEST_F(ReceiverPairingTest, UnpairsTheMouseAndPairsItAgainWhileTheLockIsOpen) {
  start("lock-expires");
  enableNotifications();
  EXPECT_EQ(ask(setShort(0xB2, {0x03, 1, 0})), setAnswer(0xB2));
  EXPECT_EQ(next(), Report({0x10, 1, 0x40, 0x02, 0, 0, 0}));
  EXPECT_EQ(ask(getShort(0x02)), Report({0x10, 0xFF, 0x81, 0x02, 0, 0, 0}));
  EXPECT_EQ(ask(feature(1, 0, 1)), registerError(1, 0x00, 0x12, 8));
  EXPECT_FALSE(receiver->mouseIndex().has_value());

  EXPECT_FALSE(receiver->pairMouse()) << "paired with the lock closed";
  openLock(30);
  ASSERT_TRUE(receiver->pairMouse());
  EXPECT_EQ(next(), kMouseConnected);
  EXPECT_EQ(next(), lockClosed(3));
  EXPECT_EQ(receiver->mouseIndex(), 1);
  EXPECT_EQ(ask(getShort(0x02)), Report({0x10, 0xFF, 0x81, 0x02, 0, 1, 0}));
}

TEST_F(ReceiverPairingTest, TheUnpairedMousePairsByItselfSoonAfterTheLockOpens) {
  sim::ReceiverSetup setup;
  setup.config.mousePaired = false;
  setup.config.autoPairDelay = 1500ms;
  start(setup);
  enableNotifications();
  openLock(30);
  clock.advance(1499ms);
  expectNothingBefore(getShort(0x00));
  clock.advance(1ms);
  EXPECT_EQ(next(), kMouseConnected);
  EXPECT_EQ(next(), lockClosed(3));
  clock.advance(30s);  // the lock's own time-out no longer acts
  expectNothingBefore(getShort(0x00));
}

TEST_F(ReceiverPairingTest, PairingFailsWhenNoSlotIsFree) {
  sim::ReceiverSetup setup;
  setup.config.slotCount = 1;
  setup.config.mousePaired = false;
  setup.config.autoPair = false;
  setup.config.otherDevices[1] = sim::WirelessDevice{"Arvex Keypad", 0xA7F3, 12, 3, 7, 0};
  start(setup);
  enableNotifications();
  openLock(30);
  EXPECT_FALSE(receiver->pairMouse());
  EXPECT_EQ(next(), lockClosed(2));
}

TEST_F(ReceiverPairingTest, ALostLinkIsAnnouncedAndRefusesTheMousesReports) {
  start();
  // Nothing is announced before a host asks for notifications.
  receiver->setMouseLinked(false);
  expectNothingBefore(getShort(0x00));
  receiver->setMouseLinked(true);
  enableNotifications();

  receiver->setMouseLinked(false);
  EXPECT_EQ(next(), kMouseLinkLost);
  EXPECT_EQ(ask(feature(1, 0, 1)), registerError(1, 0x00, 0x12, 4));
  receiver->setMouseLinked(true);
  EXPECT_EQ(next(), kMouseConnected);
  EXPECT_EQ(ask(feature(1, 0, 1, {0, 0, 0x5A}))[6], 0x5A);
}

TEST_F(ReceiverPairingTest, CarriesTheMousesReportsWithItsDeviceIndex) {
  start();
  auto longAnswer = [](std::vector<uint8_t> bytes) {
    bytes.resize(20, 0);
    return bytes;
  };
  // Answers come back in long reports; the device's error reports stay short.
  EXPECT_EQ(ask(feature(1, 0, 1, {0, 0, 0x5A})), longAnswer({0x11, 1, 0, 0x12, 4, 0, 0x5A}));
  EXPECT_EQ(ask(feature(1, 2, 1, {0})),
            longAnswer({0x11, 1, 2, 0x12, 0, 'M', 'P', 'M', 0x03, 0x02, 0x00, 0x19, 1}));
  EXPECT_EQ(ask(feature(1, 0x20, 0)), Report({0x10, 1, 0xFF, 0x20, 0x02, 6, 0}));

  // The same mouse on its cable answers there too, with its own index.
  backend->plug(mouse);
  backend->waitHotplugIdle();
  RawClient cable(*backend, backend->paths(*backend->plugOf(*mouse)));
  Report onCable = cable.exchange({0x10, 0xFF, 0, 0x1A, 0, 0, 0x33});
  EXPECT_EQ(onCable, Report({0x10, 0xFF, 0, 0x1A, 4, 0, 0x33}));
  EXPECT_EQ(ask(feature(1, 0, 1, {0, 0, 0x44}))[6], 0x44);
}

}  // namespace
}  // namespace simtest
