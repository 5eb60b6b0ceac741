// The DFU features against the simulated mouse: entering the bootloader, a container's
// start, its blocks and status reports, a refused block, the restart into new firmware.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "devio/delivery.h"
#include "devio/device.h"
#include "devio/feature.h"
#include "devio/features/ifeature00c0_dfu_control.h"
#include "devio/features/ifeature00c2_dfu_control.h"
#include "devio/features/ifeature00d0_dfu.h"
#include "devio/ifeature0003_firmware_info.h"
#include "tests/dfu/sim_mouse_fixture.h"
#include "tools/firmware/sample_firmware.h"

namespace dfutest {
namespace {

using devio::Byte;
using Bytes = std::vector<Byte>;

struct StatusLog : devio::Subscriber<devio::IFeature00d0DFU::Report> {
  void onDfuStatus(unsigned n, Bytes data) override { reports.push_back({n, data.at(4)}); }
  std::vector<std::pair<unsigned, int>> reports;
};

Bytes Container(std::string_view tag, size_t dataBlocks) {
  sample_firmware::MouseContainerOptions o;
  o.tag = std::string(tag);
  o.size = (dataBlocks + 1) * 16;
  return sample_firmware::makeMouseContainer(o);
}
Bytes BlockOf(const Bytes& container, size_t i) {
  return Bytes(container.begin() + 16 * i, container.begin() + 16 * (i + 1));
}

class DfuSimTest : public SimMouseFixture {
 protected:
  // Normal mode to bootloader through feature 0x00C2.
  void EnterBootloader() {
    PlugMouse();
    ASSERT_TRUE(FollowUntilMode(false));
    auto c2 = devio::feature_as<devio::IFeature00c2DFUControl>(*Current(), 0x00C2);
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->EnterDFU(1, 0));
    ASSERT_TRUE(FollowUntilMode(true));
    dfu_ = devio::feature_as<devio::IFeature00d0DFU>(*Current(), 0x00D0);
    ASSERT_TRUE(dfu_);
    ASSERT_TRUE(log_.subscribe(dfu_, devio::Delivery::RunLoop));
  }
  // Waits for the next status report, run on this thread as the dialog would.
  std::pair<unsigned, int> NextReport() {
    size_t seen = log_.reports.size();
    EXPECT_TRUE(stack_->pump([&] { return log_.reports.size() > seen; }));
    return log_.reports.size() > seen ? log_.reports[seen] : std::pair<unsigned, int>{0, -1};
  }
  // Sends a whole container as the update driver does; the last status seen.
  int SendContainer(const Bytes& container) {
    int status = -1;
    EXPECT_TRUE(dfu_->DFUStart(BlockOf(container, 0), &status));
    EXPECT_LE(status, 3);
    auto [n, s] = NextReport();  // the device asks for the first block
    while (s == 1) {
      const size_t next = n + 1;
      if (next * 16 + 16 > container.size()) return -1;
      EXPECT_TRUE(dfu_->DFUSendPacket(n, BlockOf(container, next)));
      std::tie(n, s) = NextReport();
      EXPECT_EQ(n, next);
    }
    return s;
  }

  std::shared_ptr<devio::IFeature00d0DFU> dfu_;
  StatusLog log_;
};

TEST_F(DfuSimTest, WholeUpdateLeavesTheMouseOnTheNewFirmware) {
  ASSERT_NO_FATAL_FAILURE(EnterBootloader());
  EXPECT_EQ(SendContainer(Container(sample_firmware::kMainTag, 9)), 2);
  EXPECT_EQ(SendContainer(Container(sample_firmware::kSecondTag, 5)), 2);
  ASSERT_TRUE(dfu_->DFURestart(0));
  ASSERT_TRUE(FollowUntilMode(false));
  auto f0003 = devio::feature_as<devio::IFeature0003FirmwareInfo>(*Current(), 0x0003);
  ASSERT_TRUE(f0003);
  std::string text;
  ASSERT_TRUE(f0003->GetFwFormattedVersion(&text));
  EXPECT_EQ(text, "3.3.21");
}

TEST_F(DfuSimTest, StartNotificationAsksForBlockOne) {
  ASSERT_NO_FATAL_FAILURE(EnterBootloader());
  const Bytes container = Container(sample_firmware::kMainTag, 4);
  int status = -1;
  ASSERT_TRUE(dfu_->DFUStart(BlockOf(container, 0), &status));
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(log_.reports.empty());  // the start answer raises nothing
  EXPECT_EQ(NextReport(), (std::pair<unsigned, int>{0, 1}));
}

TEST_F(DfuSimTest, RefusedBlockAndUnknownContainerAreErrorStatuses) {
  ASSERT_NO_FATAL_FAILURE(EnterBootloader());
  int status = 0;
  Bytes bogus(16, 0x77);
  ASSERT_TRUE(dfu_->DFUStart(bogus, &status));
  EXPECT_GT(status, 3);

  sim::MouseFaults faults;
  faults.latency = 0us;
  faults.refuseBlock = 2;
  mouse_->setFaults(faults);
  EXPECT_EQ(SendContainer(Container(sample_firmware::kMainTag, 4)),
            sim::SimulatedMouse::kDfuRefusedStatus);
}

TEST_F(DfuSimTest, MouseIgnoresAnotherEnterTag) {
  sim::MouseConfig config = QuickConfig();
  config.enterDfuTag = {'X', 'Y', 'Z'};
  PlugMouse(config);
  ASSERT_TRUE(FollowUntilMode(false));
  auto c2 = devio::feature_as<devio::IFeature00c2DFUControl>(*Current(), 0x00C2);
  ASSERT_TRUE(c2);
  // The mouse refuses the request in its answer, and so never leaves.
  EXPECT_FALSE(c2->EnterDFU(1, 0));
  EXPECT_FALSE(mouse_->inBootloader());
  EXPECT_TRUE(stack_->backend()->plugOf(*mouse_).has_value());
}

// The first generation's value reports: a device notification (software id 0) and another
// program's answer to function 1 both reach the subscribers at once, on the thread that
// read the report.
TEST_F(DfuSimTest, C0ValueReportsReachSubscribersOnTheReadingThread) {
  sim::MouseConfig config = QuickConfig();
  config.dfuControl = 0x00C0;
  PlugMouse(config);
  ASSERT_TRUE(FollowUntilMode(false));
  auto device = std::dynamic_pointer_cast<devio::Device>(Current());
  ASSERT_TRUE(device);
  auto c0 = device->feature_by_id(0x00C0);
  ASSERT_TRUE(c0);
  ASSERT_TRUE(std::dynamic_pointer_cast<devio::IFeature00c0DFUControl>(c0));

  struct Log : devio::Subscriber<devio::IFeature00c0DFUControl::ConfigReport> {
    void onConfigReport(unsigned swid, unsigned short value) override {
      seen.push_back({swid, value, std::this_thread::get_id()});
    }
    struct Entry {
      unsigned swid;
      unsigned value;
      std::thread::id thread;
    };
    std::vector<Entry> seen;
  } log;
  ASSERT_TRUE(log.subscribe(c0, devio::Delivery::Immediate));

  const Byte index = c0->index();
  auto read = [&](Bytes report) {
    const auto n = static_cast<unsigned>(report.size());
    device->onRead(std::move(report), false, 0, n);
  };
  read({0x11, 0xFF, index, 0x10, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(log.seen.size(), 1u);  // delivered before onRead returned
  EXPECT_EQ(log.seen[0].swid, 0u);
  EXPECT_EQ(log.seen[0].value, 0x1234u);
  EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());

  read({0x10, 0xFF, index, 0x13, 0xAB, 0xCD, 0});  // another program, software id 3
  read({0x10, 0xFF, index, 0x00, 0x12, 0x34, 0});  // function 0: only traced
  ASSERT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(log.seen[1].swid, 3u);
  EXPECT_EQ(log.seen[1].value, 0xABCDu);
}

}  // namespace
}  // namespace dfutest
