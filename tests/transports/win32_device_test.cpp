// The HID device on the simulated backend: which collections it accepts, how it writes,
// its read thread, unplug and query-remove.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/os/win32_device.h"
#include "platform/clock.h"
#include "tests/transports/transport_fixture.h"

namespace transports_test {
namespace {

using devio::Delivery;
using platform::hid::Caps;

class Win32DeviceTest : public TransportTest {
 protected:
  // Plugs a one-collection device and makes an unopened device for it.
  std::shared_ptr<devio::Win32Device> plugOne(Caps caps, uint16_t vid = 0x1209) {
    fake_ = std::make_shared<FakeHid>(oneCollectionDevice(std::move(caps), vid));
    plug_ = plug(fake_);
    path_ = sim_->paths(plug_).at(0);
    return deviceFor(path_);
  }

  std::shared_ptr<FakeHid> fake_;
  uint64_t plug_ = 0;
  std::string path_;
};

struct AcceptCase {
  const char* name;
  Caps caps;
  uint16_t vid;
  devio::ErrorCode expected;
};

Caps withCaps(Caps caps, const std::function<void(Caps&)>& change) {
  change(caps);
  return caps;
}

TEST_F(Win32DeviceTest, AcceptsOnlyTheVendorsProtocolCollections) {
  const Caps shortCol = sim::vendorCollection(0xFF00, 1, 0x10, 7);
  const AcceptCase cases[] = {
      {"short collection", shortCol, 0x1209, devio::NoError},
      {"long collection", sim::vendorCollection(0xFF00, 2, 0x11, 20), 0x1209, devio::NoError},
      {"other qorp usage", sim::vendorCollection(0xFF00, 3, 0x10, 7), 0x1209,
       devio::UnexpectedCollectionLayout},
      {"pieces: bit 2 of mask 3", sim::vendorCollection(0xFF43, 0x0302, 0x11, 20), 0x1209,
       devio::NoError},
      {"pieces: bit 4 not in mask 3", sim::vendorCollection(0xFF43, 0x0304, 0x11, 20), 0x1209,
       devio::UnexpectedCollectionLayout},
      {"pieces: not a single bit", sim::vendorCollection(0xFF43, 0x0303, 0x11, 20), 0x1209,
       devio::UnexpectedCollectionLayout},
      {"not a vendor page", sim::vendorCollection(0x0001, 2, 0x11, 20), 0x1209,
       devio::NotVendorUsagePage},
      {"another vendor", shortCol, 0x1234, devio::NotVendorDevice},
      {"two output caps",
       withCaps(shortCol, [](Caps& c) { c.outputValueCaps.push_back(c.outputValueCaps[0]); }),
       0x1209, devio::UnexpectedCollectionLayout},
      {"an output button cap besides the value cap",
       withCaps(shortCol,
                [](Caps& c) {
                  c.outputButtonCaps.push_back({0x10, 0xFF00, 1});
                }),
       0x1209, devio::UnexpectedCollectionLayout},
      {"no input cap", withCaps(shortCol, [](Caps& c) { c.inputValueCaps.clear(); }), 0x1209,
       devio::UnexpectedCollectionLayout},
      {"input and output lengths differ",
       withCaps(shortCol, [](Caps& c) { c.inputReportByteLength = 8; }), 0x1209,
       devio::UnexpectedCollectionLayout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = plugOne(c.caps, c.vid);
    devio::clear_error();
    EXPECT_EQ(device->open(), c.expected == devio::NoError);
    if (c.expected != devio::NoError) {
      EXPECT_EQ(devio::error_record().err, c.expected);
      if (c.expected == devio::NotVendorDevice) {
        EXPECT_EQ(devio::error_record().sys, 0xA7E0u);
      }
    } else {
      EXPECT_EQ(device->report_size(), c.caps.outputReportByteLength);
      EXPECT_EQ(device->name(), "Arvex Tessaro");
    }
    device->close();
    EXPECT_EQ(sim_->openHandles(), 0);
    unplug(plug_);
  }
  EXPECT_EQ(bus_->tracked_handles(), 0u);
}

TEST_F(Win32DeviceTest, InspectionFailuresCloseTheHandleAndSayWhy) {
  struct Case {
    sim::SimulatedHidBackend::Step step;
    devio::ErrorCode expected;
  };
  const Case cases[] = {{sim::SimulatedHidBackend::Step::Open, devio::CreateFileFailed},
                        {sim::SimulatedHidBackend::Step::Attributes, devio::GetAttributesFailed},
                        {sim::SimulatedHidBackend::Step::Caps, devio::GetCapsFailed}};
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  for (const auto& c : cases) {
    sim_->failNext(c.step, platform::hid::kErrorAccessDenied);
    EXPECT_FALSE(device->open());
    EXPECT_EQ(devio::error_record().err, c.expected);
    EXPECT_EQ(devio::error_record().sys, platform::hid::kErrorAccessDenied);
    EXPECT_EQ(sim_->openHandles(), 0);
  }
  // A product string that cannot be read costs only the name.
  sim_->failNext(sim::SimulatedHidBackend::Step::ProductString, platform::hid::kErrorGenFailure);
  EXPECT_TRUE(device->open());
  EXPECT_EQ(device->name(), "");
}

TEST_F(Win32DeviceTest, WritesAreGivenTheCollectionsReportIdAndPaddedToItsLength) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  WriteRecorder writes;
  ASSERT_TRUE(writes.subscribe(device, Delivery::Immediate));

  EXPECT_TRUE(device->write({0x10, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05}, false));
  std::vector<uint8_t> expected(20, 0);
  expected[0] = 0x11;
  expected[1] = 0xFF;
  for (int i = 2; i < 7; ++i) expected[i] = static_cast<uint8_t>(i - 1);
  ASSERT_EQ(sim_->received(path_).size(), 1u);
  EXPECT_EQ(sim_->received(path_)[0], expected);

  EXPECT_FALSE(device->write(std::vector<uint8_t>(21, 0x11), false));
  EXPECT_EQ(devio::error_record().err, devio::WriteExceedsCollectionSize);
  EXPECT_FALSE(device->write({}, false));
  EXPECT_EQ(devio::error_record().err, devio::WriteTooShort);
  EXPECT_EQ(sim_->received(path_).size(), 1u);

  // Every outcome is told to Write subscribers; a refused report is not in the event.
  const auto results = writes.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, devio::NoError);
  EXPECT_EQ(writes.reports()[0], expected);
  EXPECT_EQ(results[1].first, devio::WriteExceedsCollectionSize);
  EXPECT_TRUE(writes.reports()[1].empty());
  EXPECT_EQ(results[2].first, devio::WriteTooShort);
}

TEST_F(Win32DeviceTest, FailedWritesCarryTheirErrorNumbers) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 1, 0x10, 7));
  ASSERT_TRUE(device->open());
  struct Case {
    const char* name;
    std::function<void()> fault;
    devio::ErrorCode err;
    uint32_t sys;
  };
  const Case cases[] = {
      {"never completes", [&] { sim_->hangNextWrites(1); }, devio::WriteTimeout, 0},
      {"device not functioning", [&] { sim_->failNext(sim::SimulatedHidBackend::Step::Write, 31); },
       devio::WriteDeviceNotFunctioning, 31},
      {"other failure", [&] { sim_->failNext(sim::SimulatedHidBackend::Step::Write, 5); },
       devio::WriteError, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    EXPECT_FALSE(device->write({0x10, 0xFF, 0x00}, false));
    EXPECT_EQ(devio::error_record().err, c.err);
    EXPECT_EQ(devio::error_record().sys, c.sys);
  }
  // The device stays usable.
  EXPECT_TRUE(device->write({0x10, 0xFF, 0x00}, false));
}

TEST_F(Win32DeviceTest, BlockingWritesNeedAReadThreadAndAreRefusedOnIt) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 1, 0x10, 7));
  ASSERT_TRUE(device->open());
  EXPECT_FALSE(device->write({0x10, 0xFF, 0x00}, true));
  EXPECT_EQ(devio::error_record().err, devio::CannotPerformWriteWithoutReadThreadRunning);

  ReadRecorder reads;
  std::atomic<int> inside{-1};
  std::atomic<int> nonBlocking{-1};
  reads.on_read = [&](const ReadRecorder::Entry&) {
    if (inside >= 0) return;
    inside =
        device->write({0x10, 0xFF, 0x01}, true) ? 0 : static_cast<int>(devio::error_record().err);
    nonBlocking = device->write({0x10, 0xFF, 0x02}, false) ? 1 : 0;
  };
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(fake_->send({0x10, 0xFF, 0x00, 0, 0, 0, 0}));
  ASSERT_TRUE(eventually([&] { return nonBlocking >= 0; }));
  EXPECT_EQ(inside, devio::CannotPerformBlockingWriteOnReadThread);
  EXPECT_EQ(nonBlocking, 1);
  // From another thread, with the read thread running, a blocking write goes out.
  EXPECT_TRUE(device->write({0x10, 0xFF, 0x03}, true));
  EXPECT_EQ(sim_->received(path_).size(), 2u);
  const auto entries = reads.entries();
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].report, (std::vector<uint8_t>{0x10, 0xFF, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entries[0].length, 7u);
}

TEST_F(Win32DeviceTest, UnplugGivesOneEmptyReadAndTheDeviceCannotReopen) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  ReadRecorder reads;
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(device->open());
  PlugRecorder plugs;
  ASSERT_TRUE(plugs.subscribe(bus_, Delivery::Immediate));

  unplug(plug_);
  ASSERT_TRUE(eventually([&] { return !reads.entries().empty(); }));
  device->close();  // joins the read thread: nothing more can come
  const auto entries = reads.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].report.empty());
  EXPECT_EQ(entries[0].error, platform::hid::kErrorDeviceNotConnected);
  EXPECT_EQ(entries[0].length, 0u);

  EXPECT_FALSE(device->open());
  EXPECT_EQ(devio::error_record().err, devio::DeviceRemoved);
  EXPECT_FALSE(device->write({0x11, 0xFF}, false));
  EXPECT_EQ(devio::error_record().err, devio::DeviceRemoved);
  // The bus told its subscribers, from its own thread, that the path left.
  ASSERT_TRUE(bus_->flush(std::chrono::seconds(2)));
  for (const auto& e : plugs.events()) EXPECT_EQ(e, "-" + path_);
  EXPECT_FALSE(plugs.events().empty());
  EXPECT_EQ(sim_->openHandles(), 0);
}

TEST_F(Win32DeviceTest, QueryRemoveClosesTheHandleAndTheNextOpenReopens) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  ReadRecorder reads;
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(device->open());
  EXPECT_EQ(bus_->tracked_handles(), 1u);

  bus_->query_remove(path_);
  ASSERT_TRUE(bus_->flush(std::chrono::seconds(2)));
  EXPECT_EQ(bus_->tracked_handles(), 0u);
  // The read thread sees its handle end and stops instead of failing for ever.
  ASSERT_TRUE(eventually([&] { return !device->reading(); }));
  EXPECT_EQ(reads.entries().size(), 1u);
  EXPECT_EQ(reads.entries()[0].error, platform::hid::kErrorOperationAborted);

  // Still present: the next open finds the handle gone, reopens and reads again.
  ASSERT_TRUE(device->open());
  EXPECT_EQ(bus_->tracked_handles(), 1u);
  ASSERT_TRUE(fake_->send(std::vector<uint8_t>(20, 0x11)));
  ASSERT_TRUE(eventually([&] { return reads.entries().size() == 2; }));
  EXPECT_EQ(reads.entries()[1].error, 0u);

  // Gone: a query-remove followed by the removal leaves nothing to reopen.
  bus_->query_remove(path_);
  ASSERT_TRUE(bus_->flush(std::chrono::seconds(2)));
  unplug(plug_);
  EXPECT_FALSE(device->open());
  device->close();
  EXPECT_EQ(sim_->openHandles(), 0);
  EXPECT_EQ(bus_->tracked_handles(), 0u);
}

// A handle whose reads failed for good, whatever the error number, gives one empty Read and
// its read thread ends; the next open takes a new handle and reads again.
TEST_F(Win32DeviceTest, AHandleWhoseReadsFailedForGoodStopsItsReaderUntilReopened) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  ReadRecorder reads;
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(device->open());
  ASSERT_TRUE(device->reading());

  sim_->breakReads(path_, platform::hid::kErrorGenFailure);
  ASSERT_TRUE(eventually([&] { return !device->reading(); }));
  const auto entries = reads.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].report.empty());
  EXPECT_EQ(entries[0].error, platform::hid::kErrorGenFailure);

  ASSERT_TRUE(device->open());
  EXPECT_TRUE(device->reading());
  ASSERT_TRUE(fake_->send(std::vector<uint8_t>(20, 0x11)));
  ASSERT_TRUE(eventually([&] { return reads.entries().size() == 2; }));
  EXPECT_EQ(reads.entries()[1].error, 0u);
}

// A read failure that repeats on a working handle is reported every time, but the reader
// waits longer after each repetition: 1 ms, 2 ms, 4 ms ... on the process clock.
TEST_F(Win32DeviceTest, RepeatedIdenticalReadFailuresBackOff) {
  struct InstalledClock {
    InstalledClock() { platform::setClockForTesting(&clock); }
    ~InstalledClock() { platform::setClockForTesting(nullptr); }
    platform::VirtualClock clock;
  } installed;
  platform::VirtualClock& clock = installed.clock;
  auto device = plugOne(sim::vendorCollection(0xFF00, 2, 0x11, 20));
  ReadRecorder reads;
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(device->open());
  auto failuresAndPausing = [&](size_t n) {
    return eventually([&] { return reads.entries().size() == n && clock.waiters() == 1; });
  };

  sim_->failNext(sim::SimulatedHidBackend::Step::Read, platform::hid::kErrorInvalidParameter, 1000,
                 path_);
  ASSERT_TRUE(fake_->send(std::vector<uint8_t>(20, 0x11)));  // wakes the reader
  ASSERT_TRUE(failuresAndPausing(2));                        // the first repetition waits 1 ms
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(failuresAndPausing(3));  // the second 2 ms
  clock.advance(std::chrono::milliseconds(1));
  // Half-way through the pause the reader looks at the clock and waits on: nothing read.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1 && clock.waitersCaughtUp(); }));
  EXPECT_EQ(reads.entries().size(), 3u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(failuresAndPausing(4));
  for (const auto& e : reads.entries()) EXPECT_EQ(e.error, platform::hid::kErrorInvalidParameter);

  // Closing ends the pause at once.
  device->close();
  EXPECT_FALSE(device->reading());
}

TEST_F(Win32DeviceTest, ADeviceDroppedInsideItsOwnReadHandlerEndsCleanly) {
  auto device = plugOne(sim::vendorCollection(0xFF00, 1, 0x10, 7));
  ReadRecorder reads;
  std::shared_ptr<devio::Win32Device> holder = device;
  std::atomic<bool> dropped{false};
  reads.on_read = [&](const ReadRecorder::Entry&) {
    if (dropped.exchange(true)) return;
    holder->close();  // on the read thread: detaches instead of joining
  };
  ASSERT_TRUE(reads.subscribe(device, Delivery::Immediate));
  ASSERT_TRUE(device->open());
  ASSERT_TRUE(fake_->send({0x10, 0xFF, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  ASSERT_TRUE(eventually([&] { return sim_->openHandles() == 0; }));
  // The detached read thread may still be delivering its last report: unsubscribing waits
  // for that delivery, so the recorder is not used after it goes away.
  reads.unsubscribe(device);
  holder.reset();
  device.reset();
  EXPECT_EQ(bus_->tracked_handles(), 0u);
}

}  // namespace
}  // namespace transports_test
