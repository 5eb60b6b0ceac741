// The combiner on the HID bus: pieces of one physical device become one transport,
// announced once, written to by length and taken apart on unplug.
#include <gtest/gtest.h>

#include <algorithm>

#include "devio/combiner_bus.h"
#include "devio/combiner_device.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/os/win32_device.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/transports/transport_fixture.h"

namespace transports_test {
namespace {

using devio::Delivery;

// Stacks a CombinerBus over the fixture's HID bus and records every plug event the combiner
// raises, so each test sees what a client of the combined bus would see.
class CombinerTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // The combiner gets no manager and takes bus_ as its inner bus, so it only learns of devices
    // through bus_'s events or its own listing.
    combiner_ = std::make_shared<devio::CombinerBus>(std::weak_ptr<devio::IDeviceManager>(), bus_);
    ASSERT_TRUE(plugs_.subscribe(combiner_, Delivery::Immediate));
  }
  void TearDown() override {
    // The recorder leaves the combiner and the combiner is dropped before the base TearDown drains
    // the queue and drops the bus beneath it.
    plugs_.unsubscribe(combiner_);
    combiner_.reset();
    TransportTest::TearDown();
  }
  // Plugs and lets the combiner handle the inner bus's events.
  uint64_t plugAndSettle(std::shared_ptr<sim::SimDevice> device) {
    const uint64_t id = plug(std::move(device));
    // plug() only waits until the HID bus has seen the device; the combiner's handling of those
    // events sits in the run-loop queue until drained here.
    drain();
    return id;
  }
  void unplugAndSettle(uint64_t id) {
    unplug(id);
    drain();
  }

  std::shared_ptr<devio::CombinerBus> combiner_;
  PlugRecorder plugs_;
};

TEST_F(CombinerTest, TheMousesCollectionsAreAnnouncedOnceAsOneDevice) {
  auto mouse = std::make_shared<sim::SimulatedMouse>();
  const uint64_t id = plugAndSettle(mouse);
  const auto paths = sim_->paths(id);
  auto plugged = plugs_.plugged();
  ASSERT_EQ(plugged.size(), 1u);
  auto combined = std::dynamic_pointer_cast<devio::CombinerDevice>(plugged[0]);
  ASSERT_TRUE(combined);
  EXPECT_TRUE(combined->whole());
  // rfind with position 0 can only match at the start, so this checks that the combined path
  // begins with the vid/pid prefix.
  EXPECT_EQ(combined->path().rfind("sim:usb#vid_1209&pid_a7e0#", 0), 0u);
  EXPECT_EQ(combined->pid(), 0xA7E0);

  // Listing again neither announces it again nor lists it twice.
  const auto listed = combiner_->devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], plugged[0]);
  drain();
  EXPECT_EQ(plugs_.plugged().size(), 1u);
  // Listing and combining leave no backend handle open.
  EXPECT_EQ(sim_->openHandles(), 0);
  (void)paths;
}

TEST_F(CombinerTest, WritesGoToTheFirstPieceLongEnough) {
  const uint64_t id = plugAndSettle(std::make_shared<FakeHid>(twoCollectionDevice()));
  ASSERT_EQ(plugs_.plugged().size(), 1u);
  auto combined = plugs_.plugged()[0];
  ASSERT_TRUE(combined->open());
  const auto paths = sim_->paths(id);

  // The collections are 7 bytes (id 0x10) and 20 bytes (id 0x11): a 4-byte write fits the first
  // piece, 7 fits it exactly, and 20 only fits the second.
  EXPECT_TRUE(combined->write({0x10, 0xFF, 0x00, 0x10}, false));
  EXPECT_TRUE(combined->write(std::vector<uint8_t>(7, 0x10), false));
  EXPECT_TRUE(combined->write(std::vector<uint8_t>(20, 0x11), false));
  // 21 bytes fit no piece, so nothing is sent and the write fails with its own error.
  EXPECT_FALSE(combined->write(std::vector<uint8_t>(21, 0x11), false));
  EXPECT_EQ(devio::error_record().err, devio::WriteExceedsCollectionSize);
  // The 4- and 7-byte writes reached the short piece, the 20-byte one the long piece; the refused
  // write reached neither.
  EXPECT_EQ(sim_->received(paths[0]).size(), 2u);
  EXPECT_EQ(sim_->received(paths[1]).size(), 1u);
  combined->close();
  EXPECT_EQ(sim_->openHandles(), 0);
}

TEST_F(CombinerTest, ReadsOfAllPiecesComeOutOfTheCombinedDevice) {
  auto fake = std::make_shared<FakeHid>(twoCollectionDevice());
  plugAndSettle(fake);
  ASSERT_EQ(plugs_.plugged().size(), 1u);
  auto combined = plugs_.plugged()[0];
  ReadRecorder reads;
  ASSERT_TRUE(reads.subscribe(combined, Delivery::Immediate));
  ASSERT_TRUE(combined->open());
  // A 7-byte report with id 0x10 comes in on the short collection, the 20-byte one with id 0x11 on
  // the long one.
  ASSERT_TRUE(fake->send({0x10, 0xFF, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(fake->send(std::vector<uint8_t>(20, 0x11)));
  ASSERT_TRUE(eventually([&] { return reads.entries().size() == 2; }));
  std::vector<size_t> lengths;
  for (const auto& e : reads.entries()) lengths.push_back(e.report.size());
  // Sorted because the two reports come from different pieces, whose order of arrival is not
  // fixed.
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<size_t>{7, 20}));
  reads.unsubscribe(combined);
  combined->close();
  EXPECT_EQ(sim_->openHandles(), 0);
  // Closing the combined device releases the handles of both pieces, in the backend and in the
  // bus's tracking.
  EXPECT_EQ(bus_->tracked_handles(), 0u);
}

TEST_F(CombinerTest, UnplugTellsThePiecesFirstAndTheDeviceOnce) {
  const uint64_t id = plugAndSettle(std::make_shared<FakeHid>(twoCollectionDevice()));
  ASSERT_EQ(plugs_.plugged().size(), 1u);
  const std::string combinedPath = plugs_.plugged()[0]->path();
  const auto paths = sim_->paths(id);

  unplugAndSettle(id);
  const auto events = plugs_.events();
  // Each piece's removal is passed on, and the combined device's removal is announced once, right
  // after the first piece goes; the second piece's removal brings no second "-" for the combined
  // path.
  EXPECT_EQ(events, (std::vector<std::string>{"+" + combinedPath, "-" + paths[0],
                                              "-" + combinedPath, "-" + paths[1]}));
  EXPECT_TRUE(combiner_->devices().empty());
  EXPECT_EQ(sim_->openHandles(), 0);
  EXPECT_EQ(bus_->tracked_handles(), 0u);
}

TEST_F(CombinerTest, ASinglePieceDevicePassesThroughAsTheRawCollection) {
  const uint64_t id = plugAndSettle(std::make_shared<FakeHid>(
      oneCollectionDevice(sim::vendorCollection(0xFF43, 0x0202, 0x11, 20))));
  const auto plugged = plugs_.plugged();
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<devio::Win32Device>(plugged[0]));
  EXPECT_EQ(plugged[0]->path(), sim_->paths(id)[0]);
  // For a lone raw collection the physical id is its own path.
  EXPECT_EQ(plugged[0]->physical_id(), plugged[0]->path());
  plugs_.unsubscribe(combiner_);
  plugged[0]->close();
}

TEST_F(CombinerTest, PiecesWithoutAPhysicalIdAreNeverMerged) {
  // Parent-id lookups fail with a general failure, so neither device's pieces get a physical id.
  sim_->failNext(sim::SimulatedHidBackend::Step::ParentId, platform::hid::kErrorGenFailure, 100);
  plugAndSettle(std::make_shared<FakeHid>(twoCollectionDevice(0xA7E0)));
  plugAndSettle(std::make_shared<FakeHid>(twoCollectionDevice(0xA7E1)));
  // Such pieces are neither merged nor passed through: the combiner announces nothing at all.
  EXPECT_TRUE(plugs_.plugged().empty());
  EXPECT_TRUE(combiner_->devices().empty());
  sim_->clearFaults();
}

TEST_F(CombinerTest, ADuplicatePieceKeepsTheOneAlreadyThere) {
  const uint64_t id = plugAndSettle(std::make_shared<FakeHid>(twoCollectionDevice()));
  auto combined = std::dynamic_pointer_cast<devio::CombinerDevice>(plugs_.plugged().at(0));
  ASSERT_TRUE(combined);
  // A second, separate transport on the first piece's path; the open asserts it is reachable
  // before it is offered as a piece.
  auto duplicate = deviceFor(sim_->paths(id)[0]);
  ASSERT_TRUE(duplicate->open());
  duplicate->close();
  // Offering a piece whose path is already present is accepted, yet the piece already there stays
  // in use.
  EXPECT_TRUE(combined->add_piece(duplicate));
  // The duplicate is not used: removing it by its path drops the original piece, and the
  // device is whole no longer.
  EXPECT_FALSE(combined->remove_piece(duplicate));
  EXPECT_FALSE(combined->whole());
}

}  // namespace
}  // namespace transports_test
