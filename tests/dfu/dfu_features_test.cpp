// The DFU features' command layouts, answers and notifications, on a scripted device.
// (What reaches the features from a real device is in dfu_sim_test.cpp.)
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devio/delivery.h"
#include "devio/feature_registry.h"
#include "devio/features/feature00c0_dfu_control.h"
#include "devio/features/feature00c1_dfu_control.h"
#include "devio/features/feature00c2_dfu_control.h"
#include "devio/features/feature00d0_dfu.h"
#include "devio/subscriber.h"
#include "tests/dfu/scripted_device.h"

namespace {

using devio::Byte;
using Bytes = std::vector<Byte>;

// The feature index every feature in these tests is made with; each command must carry it in byte
// 2.
constexpr Byte kIndex = 5;

// A command's parameters follow its four header bytes: byte 2 is the feature index, and byte 3
// holds the function and the software id. The command needs at least four bytes.
Bytes ParamsOf(const Bytes& command) {
  return Bytes(command.begin() + 4, command.end());
}
// The function is the high nibble of byte 3, and the low nibble is the software id. For example,
// 0x1B gives function 1 with software id 0x0B.
unsigned FunctionOf(const Bytes& command) {
  return command[3] >> 4;
}

// Keeps every status report the DFU feature raises, in arrival order, as its block number and its
// full result bytes.
struct StatusLog : devio::Subscriber<devio::IFeature00d0DFU::Report> {
  void onDfuStatus(unsigned n, Bytes data) override { reports.push_back({n, std::move(data)}); }
  std::vector<std::pair<unsigned, Bytes>> reports;
};

// Every feature made through Make shares one ScriptedDevice. Commands and scripted answers
// therefore pile up across all the features a test makes, in call order.
class DfuFeatureTest : public ::testing::Test {
 protected:
  template <class F>
  std::shared_ptr<F> Make() {
    return std::make_shared<F>(kIndex, device_);
  }
  std::shared_ptr<dfutest::ScriptedDevice> device_ = std::make_shared<dfutest::ScriptedDevice>();
};

// create_feature must turn each of the four ids into an object that implements the matching
// interface.
TEST_F(DfuFeatureTest, RegisteredByIdInTheFeatureTable) {
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature00c0DFUControl>(
                devio::create_feature(0x00C0, 1, device_)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature00c1DFUControl>(
                devio::create_feature(0x00C1, 1, device_)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature00c2DFUControl>(
                devio::create_feature(0x00C2, 1, device_)),
            nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<devio::IFeature00d0DFU>(devio::create_feature(0x00D0, 1, device_)),
      nullptr);
}

// The three calls are recorded in order: 00C2 at [0], 00C1 at [1], 00C0 at [2]. The 00C2 arguments
// (1, 0) are followed by two zero bytes before the tag, 00C1 puts its four arguments in order, and
// 00C0 sends the tag alone with function 0.
TEST_F(DfuFeatureTest, EnterDfuLayoutsOfTheThreeGenerations) {
  ASSERT_TRUE(Make<devio::Feature00c2DFUControl>()->EnterDFU(1, 0));
  ASSERT_TRUE(Make<devio::Feature00c1DFUControl>()->EnterDFU(9, 8, 7, 6));
  ASSERT_TRUE(Make<devio::Feature00c0DFUControl>()->EnterDFU());
  ASSERT_EQ(device_->commands.size(), 3u);
  EXPECT_EQ(device_->commands[0][2], kIndex);
  EXPECT_EQ(FunctionOf(device_->commands[0]), 1u);
  // 0x0B is what ScriptedDevice::swid() returns.
  EXPECT_EQ(device_->commands[0][3] & 0x0F, 0x0B);  // the device's software id
  EXPECT_EQ(ParamsOf(device_->commands[0]), (Bytes{1, 0, 0, 0, 'D', 'F', 'U'}));
  EXPECT_EQ(FunctionOf(device_->commands[1]), 1u);
  EXPECT_EQ(ParamsOf(device_->commands[1]), (Bytes{9, 8, 7, 6, 'D', 'F', 'U'}));
  EXPECT_EQ(FunctionOf(device_->commands[2]), 0u);
  EXPECT_EQ(ParamsOf(device_->commands[2]), (Bytes{'D', 'F', 'U'}));
}

// The scripted device sets NoResponse and fails the exchange, but the feature is expected to leave
// GeneralFailure in the error record.
TEST_F(DfuFeatureTest, FailedEnterDfuIsAGeneralFailure) {
  device_->answers.push_back(std::nullopt);
  EXPECT_FALSE(Make<devio::Feature00c2DFUControl>()->EnterDFU(1, 0));
  EXPECT_EQ(devio::error_record().err, devio::GeneralFailure);
}

// The ScriptedDevice puts the command's four header bytes in front of {0, 0, 0x03}. A nonzero
// result byte at offset 2 turns the flag true, and a two-byte result is refused.
TEST_F(DfuFeatureTest, GetDfuStateReadsItsByte) {
  auto c2 = Make<devio::Feature00c2DFUControl>();
  device_->answers.push_back(Bytes{0, 0, 0x03});
  bool flag = false;
  ASSERT_TRUE(c2->GetDFUState(&flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(FunctionOf(device_->commands.back()), 0u);
  EXPECT_TRUE(ParamsOf(device_->commands.back()).empty());

  device_->answers.push_back(Bytes{0, 0});  // shorter than any report
  EXPECT_FALSE(c2->GetDFUState(&flag));

  device_->answers.push_back(std::nullopt);
  EXPECT_FALSE(c2->GetDFUState(&flag));
  EXPECT_EQ(devio::error_record().err, devio::GeneralFailure);

  // 00C1 takes its state from result offset 1, so 0x42 there gives 0x42. A one-byte result is
  // refused.
  auto c1 = Make<devio::Feature00c1DFUControl>();
  int state = 0;
  device_->answers.push_back(Bytes{0, 0x42, 0});
  ASSERT_TRUE(c1->GetDFUState(&state));
  EXPECT_EQ(state, 0x42);
  device_->answers.push_back(Bytes{0});
  EXPECT_FALSE(c1->GetDFUState(&state));
}

// Each case uses function (previous + 1) mod 4 and reports block previous + 1. For example,
// previous 299 gives block 300, and 300 mod 4 = 0 selects function 0.
TEST_F(DfuFeatureTest, SendPacketFunctionCyclesWithTheBlockNumber) {
  auto d0 = Make<devio::Feature00d0DFU>();
  StatusLog log;
  ASSERT_TRUE(log.subscribe(d0, devio::Delivery::Immediate));
  const Bytes block(16, 0xAB);
  struct Case {
    unsigned previous, function, reported;
  };
  for (Case c : {Case{0, 1, 1}, Case{1, 2, 2}, Case{2, 3, 3}, Case{3, 0, 4}, Case{299, 0, 300}}) {
    // Sixteen result bytes with status 1 at offset 4, which the report must pass on unchanged.
    device_->answers.push_back(Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(d0->DFUSendPacket(c.previous, block));
    EXPECT_EQ(FunctionOf(device_->commands.back()), c.function) << c.previous;
    EXPECT_EQ(ParamsOf(device_->commands.back()), block);
    EXPECT_EQ(log.reports.back().first, c.reported);
    EXPECT_EQ(log.reports.back().second.at(4), 1);
  }
}

// Three ways to fail: no answer, a three-byte result with no byte at offset 4, and a four-byte
// start result. Each one returns false, leaves status at -1 and raises no report.
TEST_F(DfuFeatureTest, FailedOrShortAnswersRaiseNoReport) {
  auto d0 = Make<devio::Feature00d0DFU>();
  StatusLog log;
  ASSERT_TRUE(log.subscribe(d0, devio::Delivery::Immediate));
  const Bytes block(16, 0);
  device_->answers.push_back(std::nullopt);
  EXPECT_FALSE(d0->DFUSendPacket(0, block));
  device_->answers.push_back(Bytes{0, 0, 0});  // a short report: no status byte
  EXPECT_FALSE(d0->DFUSendPacket(0, block));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  int status = -1;
  device_->answers.push_back(Bytes{0, 0, 0, 0});
  EXPECT_FALSE(d0->DFUStart(block, &status));
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(log.reports.empty());
}

// DFUStart takes its status from result offset 4 (here 4), returns every result byte and uses
// function 4. It raises no report, and that status is left for the caller to judge.
TEST_F(DfuFeatureTest, StartReturnsTheStatusForTheCallerToJudge) {
  auto d0 = Make<devio::Feature00d0DFU>();
  StatusLog log;
  ASSERT_TRUE(log.subscribe(d0, devio::Delivery::Immediate));
  const Bytes block(16, 0x5A);
  device_->answers.push_back(Bytes{0, 0, 0, 0, 4, 9});
  int status = 0;
  Bytes result;
  ASSERT_TRUE(d0->DFUStart(block, &status, &result));
  EXPECT_EQ(status, 4);
  EXPECT_EQ(result, (Bytes{0, 0, 0, 0, 4, 9}));
  EXPECT_EQ(FunctionOf(device_->commands.back()), 4u);
  EXPECT_EQ(ParamsOf(device_->commands.back()), block);
  EXPECT_TRUE(log.reports.empty());

  // DFURestart uses function 5, with its argument as the single parameter byte.
  ASSERT_TRUE(d0->DFURestart(0));
  EXPECT_EQ(FunctionOf(device_->commands.back()), 5u);
  EXPECT_EQ(ParamsOf(device_->commands.back()), Bytes{0});
}

// A notification's bytes 2 and 3 give the block number, high byte first: 0x01, 0x2C is 300. The
// status is at offset 4, and the full 16 bytes are passed on.
TEST_F(DfuFeatureTest, NotificationsCarryBlockNumberAndStatus) {
  auto d0 = Make<devio::Feature00d0DFU>();
  StatusLog log;
  ASSERT_TRUE(log.subscribe(d0, devio::Delivery::Immediate));
  d0->onFeatureReport(0, Bytes{0, 0, 0x01, 0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(log.reports.size(), 1u);
  EXPECT_EQ(log.reports[0].first, 300u);
  EXPECT_EQ(log.reports[0].second.size(), 16u);
  EXPECT_EQ(log.reports[0].second[4], 1);

  // Too short to hold the status: nothing is raised.
  for (const Bytes& shortOne : {Bytes{0, 0}, Bytes{0, 0, 1}, Bytes{0, 0, 1, 2}}) {
    // The error is cleared before each report, so the expected error can only come from this
    // report. Lengths 2, 3 and 4 all lack offset 4.
    devio::clear_error();
    d0->onFeatureReport(0, shortOne);
    EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  }
  EXPECT_EQ(log.reports.size(), 1u);
}

}  // namespace
