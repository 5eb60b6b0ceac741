// The HID bus: enumeration, hot-plug from its own thread, marshalled registrations and a
// notification thread that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "devio/delivery.h"
#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/os/device_broadcast.h"
#include "devio/os/win32_device.h"
#include "devio/os/win32_timeouts.h"
#include "tests/transports/transport_fixture.h"

namespace transports_test {
namespace {

using devio::Delivery;

class Win32BusTest : public TransportTest {};

// Three devices: the mouse's two vendor-page collections, a collection on page 0x0001 under the
// same vendor id, and a vendor-page collection under vendor 0x4242.
TEST_F(Win32BusTest, ListsTheVendorsCollectionsOnlyAndLeavesNothingOpen) {
  const uint64_t mouse = plug(std::make_shared<FakeHid>(twoCollectionDevice()));
  plug(std::make_shared<FakeHid>(
      oneCollectionDevice(sim::vendorCollection(0x0001, 2, 0x01, 8), 0x1209, 0x1111)));
  plug(std::make_shared<FakeHid>(
      oneCollectionDevice(sim::vendorCollection(0xFF00, 2, 0x11, 20), 0x4242, 0x2222)));

  auto devices = bus_->devices();
  // Only the mouse's two collections are listed: the other two fail either the usage-page or the
  // vendor-id test.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->path(), sim_->paths(mouse)[0]);
  EXPECT_EQ(devices[1]->path(), sim_->paths(mouse)[1]);
  EXPECT_EQ(devices[0]->pieces_needed(), 3);
  // Both collections share one non-empty physical id, the key on which pieces are merged.
  EXPECT_EQ(devices[0]->physical_id(), devices[1]->physical_id());
  EXPECT_FALSE(devices[0]->physical_id().empty());
  EXPECT_EQ(sim_->openHandles(), 0);
  EXPECT_EQ(bus_->tracked_handles(), 0u);

  EXPECT_TRUE(bus_->verify_device_exists(devices[0]->path()));
  // A path that no plugged device has is reported missing.
  EXPECT_FALSE(bus_->verify_device_exists("/dev/sim-hid/none"));
}

// The bus's last owner lets go inside one of the bus's own events: the bus ends on its own
// notification thread, and gives back its hot-plug subscription there, so that the next
// plug reaches nothing that is gone.
TEST_F(Win32BusTest, ABusLetGoOnItsOwnThreadStopsListeningToHotPlug) {
  auto bus = std::make_shared<TestBus>(sim_);
  struct LastOwner : PlugRecorder {
    // This recorder holds the bus's only strong reference, so resetting it inside onPlug ends the
    // bus on its own notification thread, mid-event.
    void onPlug(std::shared_ptr<devio::IHardwareDevice>) override { bus.reset(); }
    std::shared_ptr<TestBus> bus;
  } owner;
  ASSERT_TRUE(owner.subscribe(bus, Delivery::Immediate));
  // Every bus made on this backend takes a hot-plug subscription of its own.
  ASSERT_EQ(sim_->hotplugSubscribers(), 2u);  // the fixture's bus and this one
  owner.bus = std::move(bus);
  plug(std::make_shared<FakeHid>(twoCollectionDevice()));
  // The ended bus gave its subscription back, leaving only the fixture's.
  ASSERT_TRUE(eventually([&] { return sim_->hotplugSubscribers() == 1; }));
  // Hot-plug goes on for the fixture's bus alone.
  PlugRecorder plugs;
  ASSERT_TRUE(plugs.subscribe(bus_, Delivery::Immediate));
  const uint64_t id = plug(std::make_shared<FakeHid>(twoCollectionDevice(0xA7E1)));
  // The fixture's bus announces one plug per collection of the new device.
  EXPECT_EQ(plugs.events().size(), sim_->paths(id).size());
}

TEST_F(Win32BusTest, AnEmptyListIsNoErrorButAFailedEnumerationIs) {
  EXPECT_TRUE(bus_->devices().empty());
  // An empty result alone sets no error.
  EXPECT_EQ(devio::error_record().err, devio::NoError);
  sim_->failNext(sim::SimulatedHidBackend::Step::Enumerate, platform::hid::kErrorGenFailure);
  EXPECT_TRUE(bus_->devices().empty());
  EXPECT_EQ(devio::error_record().err, devio::PlatformCallFailed);
  EXPECT_EQ(devio::error_record().sys, platform::hid::kErrorGenFailure);
}

TEST_F(Win32BusTest, HotPlugIsAnnouncedFromTheBussOwnThreadWithUnopenedDevices) {
  PlugRecorder plugs;
  std::atomic<int> offThread{0};
  plugs.on_event = [&] {
    // Counts any event delivered off the bus's notification thread; the test expects none.
    if (!bus_->on_notification_thread()) ++offThread;
  };
  ASSERT_TRUE(plugs.subscribe(bus_, Delivery::Immediate));
  const uint64_t id = plug(std::make_shared<FakeHid>(twoCollectionDevice()));
  const auto paths = sim_->paths(id);
  EXPECT_EQ(plugs.events(), (std::vector<std::string>{"+" + paths[0], "+" + paths[1]}));
  EXPECT_EQ(sim_->openHandles(), 0);

  bus_->post_power_broadcast(devio::kPbtApmResumeAutomatic);
  // The resume broadcast is recorded as "p0"; this one adds nothing to the event list.
  bus_->post_power_broadcast(7);  // other power events pass unhandled
  unplug(id);
  EXPECT_EQ(plugs.events(), (std::vector<std::string>{"+" + paths[0], "+" + paths[1], "p0",
                                                      "-" + paths[0], "-" + paths[1]}));
  EXPECT_EQ(offThread, 0);
}

TEST_F(Win32BusTest, AQueryRemoveFailedForAHidInterfaceCountsAsAnArrival) {
  PlugRecorder plugs;
  ASSERT_TRUE(plugs.subscribe(bus_, Delivery::Immediate));
  devio::DeviceBroadcast header;
  header.path = "/DEV/SIM-HID/9-1";
  // With the header as default-built, a failed query-remove is taken as an arrival of that path,
  // announced in lower case.
  bus_->post_device_change(devio::kDbtDeviceQueryRemoveFailed, header);
  header.interface_class = devio::InterfaceClass::BluetoothRadio;
  // The same kind of arrival for a Bluetooth radio interface announces nothing.
  bus_->post_device_change(devio::kDbtDeviceArrival, header);
  // Both posts run on the notification thread; flush waits until it has handled them.
  ASSERT_TRUE(bus_->flush(std::chrono::seconds(2)));
  EXPECT_EQ(plugs.events(), (std::vector<std::string>{"+/dev/sim-hid/9-1"}));
}

TEST_F(Win32BusTest, ARegistrationTheBusyThreadCannotTakeInTimeFailsWithItsOwnError) {
  const uint64_t id = plug(
      std::make_shared<FakeHid>(oneCollectionDevice(sim::vendorCollection(0xFF00, 1, 0x10, 7))));
  auto device = deviceFor(sim_->paths(id)[0]);

  // Hold the notification thread inside an event handler.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  PlugRecorder blocker;
  // The handler signals that it is inside, then holds the notification thread until the test
  // releases it.
  blocker.on_event = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(blocker.subscribe(bus_, Delivery::Immediate));
  // The power broadcast gives the blocker an event to sit in.
  bus_->post_power_broadcast(devio::kPbtApmResumeAutomatic);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return inside; }));
  }
  // A short request timeout so that open() gives up quickly while the thread is held.
  devio::set_win32_notification_request_timeout_for_testing(std::chrono::milliseconds(30));
  // A stale error is set first, so the checks below prove that open() wrote its own.
  devio::set_error(devio::NoResponse, "stale");
  EXPECT_FALSE(device->open());
  EXPECT_EQ(devio::error_record().err, devio::SystemCallFailed);
  EXPECT_EQ(devio::error_record().sys, platform::hid::kErrorTimeout);
  EXPECT_EQ(sim_->openHandles(), 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Once released, the thread works off what was queued while it was held.
  ASSERT_TRUE(bus_->flush(std::chrono::seconds(2)));
  // The abandoned request never ran: the bus owns no handle of it.
  EXPECT_EQ(bus_->tracked_handles(), 0u);
  devio::set_win32_notification_request_timeout_for_testing(std::chrono::milliseconds(500));
  // With the thread free again and the fixture's timeout back, the same device opens.
  EXPECT_TRUE(device->open());
}

TEST_F(Win32BusTest, WithoutAHidBackendTheBusFailsLikeAMissingLibrary) {
  // makeNoBackend gives the bus no HID backend; it fails as when the HID library cannot be loaded.
  auto bus = std::make_shared<TestBus>(platform::hid::makeNoBackend());
  EXPECT_TRUE(bus->devices().empty());
  EXPECT_EQ(devio::error_record().err, devio::PlatformLibraryMissing);
  EXPECT_STREQ(devio::error_record().str, "LoadLibrary hid.dll failed");
}

class BrokenBus : public TestBus {
 public:
  using TestBus::TestBus;
  // Starting the notification thread always throws here, as a failed window creation would.
  void window_thread() override {
    throw devio::DevioException(devio::WindowCreationFailed, "could not create window");
  }
};

TEST_F(Win32BusTest, ANotificationThreadThatCannotStartIsReportedNotAwaited) {
  auto bus = std::make_shared<BrokenBus>(sim_);
  PlugRecorder plugs;
  // Subscribing starts the thread; its failure makes subscribe return false rather than wait for a
  // thread that never runs.
  EXPECT_FALSE(plugs.subscribe(bus, Delivery::Immediate));
  EXPECT_EQ(devio::error_record().err, devio::BusThreadFailed);
  EXPECT_TRUE(bus->devices().empty());
  // The record still reads BusThreadFailed after devices() returns an empty list.
  EXPECT_EQ(devio::error_record().err, devio::BusThreadFailed);
}

}  // namespace
}  // namespace transports_test
