/*
 * Tests the CDevio facade, which creates its device manager lazily on the first call that needs
 * one. The bus factory is replaced so that every manager runs on the fixture's FakeBus. Run-loop
 * calls act only on an existing manager, so they are dropped before one exists. devices() creates
 * the manager and installs it as the process run loop. After shutdown no manager is created again,
 * and the facade answers with fixed values. The death test checks what the destructor does when
 * shutdown was skipped.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "devio/cdevio.h"
#include "devio/error_record.h"
#include "devio/runloop.h"
#include "platform/usb_ids.h"
#include "tests/manager/fake_bus.h"

namespace mgrtest {
namespace {

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_shared<FakeBus>();
    // The lambda ignores the weak manager pointer and hands every manager the fixture's one bus,
    // so a test plugs devices into the bus that the manager enumerates.
    facade.set_bus_factory_for_testing(
        [this](std::weak_ptr<devio::IDeviceManager>) { return bus; });
  }
  // The facade is shut down before it is destroyed; the death test below shows that its destructor
  // ends the process otherwise.
  void TearDown() override { facade.shutdown(); }

  std::shared_ptr<FakeBus> bus;
  devio::CDevio facade;
};

TEST_F(FacadeTest, RunLoopCallsBeforeAnyManagerAreDropped) {
  devio::set_runloop(nullptr);
  bool ran = false;
  facade.enqueue_event_for_runloop([&] { ran = true; }, nullptr, nullptr, "test");
  facade.call_event_from_runloop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(devio::runloop(), nullptr);  // the existing-only operations created nothing
}

TEST_F(FacadeTest, FirstDevicesCreatesTheManagerAndInstallsItsQueue) {
  facade.config_set(5, true);
  // The plug is not announced, so the mouse is found only by the enumeration that devices()
  // starts, and item 5, set above, admits it.
  bus->plug(bus->make("/mouse", platform::usb_ids::kMousePid), false);
  auto devices = facade.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(facade.shared_ptr()->initialised());
  // The manager is the run loop itself: the global pointer and the facade's manager are the same
  // object.
  EXPECT_EQ(devio::runloop().get(), static_cast<devio::IRunLoop*>(facade.shared_ptr().get()));

  bool ran = false;
  facade.enqueue_event_for_runloop([&] { ran = true; }, nullptr, nullptr, "test");
  facade.call_event_from_runloop();
  EXPECT_TRUE(ran);

  bool v;
  devio::clear_error();
  EXPECT_FALSE(facade.config_get(8, &v));
  EXPECT_EQ(devio::error_record().err, devio::InvalidConfigItem);
  // The id is picked once in 10..14 and then kept, so the second call returns the same value.
  const unsigned id = facade.swid();
  EXPECT_TRUE(id >= 10 && id <= 14);
  EXPECT_EQ(facade.swid(), id);
}

TEST_F(FacadeTest, ManualSubscriptionSeesArrivals) {
  struct Handler : devio::IDeviceManager::ArrivalRemoval {
    int arrivals = 0;
    void onDeviceArrival(std::shared_ptr<devio::IDevice>) override { ++arrivals; }
  } handler;
  ASSERT_TRUE(facade.manual_subscribe(&handler, devio::Delivery::Immediate));
  facade.config_set(5, true);
  facade.devices();
  bus->plug(bus->make("/mouse", platform::usb_ids::kMousePid));
  facade.call_event_from_runloop();
  EXPECT_EQ(handler.arrivals, 1);
  facade.manual_unsubscribe(&handler);
}

TEST_F(FacadeTest, AfterShutdownNoManagerIsCreated) {
  facade.devices();
  facade.shutdown();
  devio::clear_error();
  EXPECT_EQ(facade.shared_ptr(), nullptr);
  EXPECT_EQ(devio::error_record().err, devio::ShutDown);
  // With no manager, swid() answers 15, outside the 10..14 range that a manager picks from.
  EXPECT_EQ(facade.swid(), 15u);
  EXPECT_FALSE(facade.is_active());
  EXPECT_TRUE(facade.devices().empty());
  EXPECT_EQ(devio::runloop(), nullptr);
}

// Without an orderly shutdown the facade's destructor ends the process at once, with code
// 0, after flushing what the standard streams still hold.
TEST(FacadeDeathTest, DestructorWithLiveManagerFlushesAndExitsZero) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with a fresh
  // stderr buffer and a fresh facade.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // stderr is fully buffered, so "last words" stays in the buffer until something flushes it.
  // Seeing exactly that text, without "never", and code 0 rather than 3 shows that delete flushed
  // the streams and exited before _Exit ran.
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        auto* facade = new devio::CDevio;
        facade->set_bus_factory_for_testing(
            [](std::weak_ptr<devio::IDeviceManager>) { return std::make_shared<FakeBus>(); });
        facade->devices();
        std::fputs("last words", stderr);
        delete facade;
        std::fputs("never", stderr);
        std::fflush(stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^last words$");
}

}  // namespace
}  // namespace mgrtest
