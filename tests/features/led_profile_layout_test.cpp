// LED control and on-board profiles: what goes on the wire and how answers are decoded,
// on a scripted device.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "devio/delivery.h"
#include "devio/feature_registry.h"
#include "devio/features/feature1300_led_control.h"
#include "devio/features/feature8100_onboard_profiles.h"
#include "devio/runloop.h"
#include "devio/subscriber.h"
#include "tests/dfu/scripted_device.h"
#include "tests/features/log_capture.h"

namespace {

using devio::Byte;
using Bytes = std::vector<Byte>;

constexpr Byte kIndex = 7;

// Parameters start at byte 4 of every command. Byte 2 holds the feature index and the high nibble
// of byte 3 the function, so a byte 3 of 0x53 gives FunctionOf 5.
Bytes ParamsOf(const Bytes& command) {
  return Bytes(command.begin() + 4, command.end());
}
unsigned FunctionOf(const Bytes& command) {
  return command[3] >> 4;
}

// Both features are built on one scripted device. Each test loads `answers` with the replies in
// the order its calls consume them, then checks the bytes recorded in `commands`.
class LayoutTest : public ::testing::Test {
 protected:
  std::shared_ptr<dfutest::ScriptedDevice> device_ = std::make_shared<dfutest::ScriptedDevice>();
  std::shared_ptr<devio::Feature1300LEDControl> led_ =
      std::make_shared<devio::Feature1300LEDControl>(kIndex, device_);
  std::shared_ptr<devio::Feature8100OnboardProfiles> profiles_ =
      std::make_shared<devio::Feature8100OnboardProfiles>(kIndex, device_);
};

// create_feature is keyed by feature id and version. This checks that ids 0x1300 and 0x8100 at
// version 1 yield objects implementing the two interfaces.
TEST_F(LayoutTest, BothFeaturesAreInTheFeatureTable) {
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature1300LEDControl>(
                devio::create_feature(0x1300, 1, device_)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature8100OnboardProfiles>(
                devio::create_feature(0x8100, 1, device_)),
            nullptr);
}

// SetLEDState(2, 0x0102, 0, 0, 0xFFFF) sends the LED as one byte, then four 16-bit values high
// byte first: 02 | 01 02 | 00 00 | 00 00 | FF FF. The three calls use functions 5, 7 and 3.
TEST_F(LayoutTest, LedCommandsCarryTheirFunctionAndBigEndianParameters) {
  ASSERT_TRUE(led_->SetLEDState(2, 0x0102, 0, 0, 0xFFFF));
  ASSERT_TRUE(led_->SetNvConfig(3, 0x24));
  ASSERT_TRUE(led_->SetSWControl(1));
  ASSERT_EQ(device_->commands.size(), 3u);
  EXPECT_EQ(device_->commands[0][2], kIndex);
  EXPECT_EQ(FunctionOf(device_->commands[0]), 5u);
  EXPECT_EQ(ParamsOf(device_->commands[0]),
            (Bytes{0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(FunctionOf(device_->commands[1]), 7u);
  EXPECT_EQ(ParamsOf(device_->commands[1]), (Bytes{0x03, 0x24}));
  EXPECT_EQ(FunctionOf(device_->commands[2]), 3u);
}

// The answer decodes byte by byte: index 4, type 2, physicalLEDs 3, capabilities from bytes 3–4
// high first (0x0183), nvCapabilities 4. The trace names type 2 as DPI and bits 0, 1 and 7 of
// 0x0183 as Off On Breathing; bit 8 adds no word.
TEST_F(LayoutTest, LedInformationIsDecodedAndTracedWithItsWords) {
  featuretest::LogCapture log;
  device_->answers = {Bytes{4, 2, 3, 0x01, 0x83, 4}};
  devio::IFeature1300LEDControl::LEDInfo info;
  ASSERT_TRUE(led_->GetLEDInfo(1, &info));
  EXPECT_EQ(ParamsOf(device_->commands[0]), Bytes{1});
  EXPECT_EQ(info.index, 4);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.physicalLEDs, 3);
  EXPECT_EQ(info.capabilities, 0x0183);
  EXPECT_EQ(info.nvCapabilities, 4);
  EXPECT_TRUE(log.Has(
      "LED[4]: type=DPI physicalLEDs=3 capabilities=( Off On Breathing ) nvCapabilities=OnThenOff"))
      << log.Text();
}

// Types 0 and 6 both read Unknown. Capability words come from the low byte only, in bit order,
// each followed by a space. Among nv values only 1, 2 and 4 have names, so 3 falls to None.
TEST_F(LayoutTest, LedTextsForEveryKnownValueAndTheRest) {
  const char* types[] = {"Unknown", "Battery", "DPI", "Profile", "Logo", "Cosmetic", "Unknown"};
  for (int t = 0; t < 7; ++t) EXPECT_STREQ(devio::led_type_text(t), types[t]) << t;
  EXPECT_EQ(devio::led_capabilities_text(0xFF),
            "Off On Blink Traveling RampUp RampDown HeartBeat Breathing ");
  EXPECT_EQ(devio::led_capabilities_text(0xFF00), "");
  EXPECT_STREQ(devio::led_nv_capabilities_text(1), "AlwaysOff");
  EXPECT_STREQ(devio::led_nv_capabilities_text(2), "AlwaysOn");
  EXPECT_STREQ(devio::led_nv_capabilities_text(4), "OnThenOff");
  EXPECT_STREQ(devio::led_nv_capabilities_text(3), "None");
}

// Every operation that names an LED refuses a number that does not fit its byte, before
// anything is sent.
TEST_F(LayoutTest, LedNumberOutsideItsByteIsRefusedUnsent) {
  // The six operations are tried with -1 and 256, which lie just outside a byte. GetLEDState is
  // listed twice to cover its short and long forms. Each must fail with Qrp20Error2 and its own
  // log line, and the device must end with no commands.
  featuretest::LogCapture log;
  int i = 0;
  bool b = false;
  devio::IFeature1300LEDControl::LEDInfo info;
  const std::vector<std::pair<const char*, std::function<bool(int)>>> ops = {
      {"GetLEDInfo", [&](int led) { return led_->GetLEDInfo(led, &info); }},
      {"GetLEDState", [&](int led) { return led_->GetLEDState(led, &i); }},
      {"GetLEDState", [&](int led) { return led_->GetLEDState(led, &i, &i, &b, &i); }},
      {"SetLEDState", [&](int led) { return led_->SetLEDState(led, 0, 0, 0, 0); }},
      {"GetNvConfig", [&](int led) { return led_->GetNvConfig(led, &i); }},
      {"SetNvConfig", [&](int led) { return led_->SetNvConfig(led, 1); }},
  };
  for (const auto& [name, op] : ops) {
    for (int led : {-1, 256}) {
      SCOPED_TRACE(testing::Message() << name << " " << led);
      // Clearing first means a stale error record from an earlier case cannot satisfy the check
      // below.
      devio::clear_error();
      EXPECT_FALSE(op(led));
      EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
      EXPECT_TRUE(log.Has(std::string("Feature1300LEDControl::") + name + " has invalid index"));
    }
  }
  EXPECT_TRUE(device_->commands.empty());
}

// Five bytes is one short of what GetLEDInfo decodes. The missing answer (nullopt) then checks
// that GetLEDCount keeps the exchange's NoResponse instead of overwriting it.
TEST_F(LayoutTest, ShortLedAnswersFailWithTheirTrace) {
  featuretest::LogCapture log;
  devio::IFeature1300LEDControl::LEDInfo info;
  device_->answers = {Bytes{1, 2, 3, 0, 0}};
  EXPECT_FALSE(led_->GetLEDInfo(0, &info));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_TRUE(log.Has("Feature1300LEDControl::GetLEDInfo response too short"));

  int value = -1;
  device_->answers = {std::nullopt};
  EXPECT_FALSE(led_->GetLEDCount(&value));
  EXPECT_EQ(devio::error_record().err, devio::NoResponse) << "the exchange's reason is kept";
  EXPECT_TRUE(log.Has("Feature1300LEDControl::GetLEDCount failed"));
}

// The long form reads state from byte 1, the second value from byte 3, the flag from byte 4
// (nonzero is true) and the value from byte 5. The second answer shows the value reads 0 when the
// flag is clear, even though byte 5 holds 9.
TEST_F(LayoutTest, LedStateLongFormReadsWhatTheAnswerHas) {
  int state = -1, second = -1, value = -1;
  bool flag = true;
  device_->answers = {Bytes{2, 5, 0, 6, 1, 9}};
  ASSERT_TRUE(led_->GetLEDState(2, &state, &second, &flag, &value));
  EXPECT_EQ(state, 5);
  EXPECT_EQ(second, 6);
  EXPECT_TRUE(flag);
  EXPECT_EQ(value, 9);

  device_->answers = {Bytes{2, 5, 0, 6, 0, 9}};
  ASSERT_TRUE(led_->GetLEDState(2, &state, &second, &flag, &value));
  EXPECT_FALSE(flag);
  EXPECT_EQ(value, 0);

  // The answer ends after the state: what is missing reads as absent.
  device_->answers = {Bytes{2, 7, 0}};
  ASSERT_TRUE(led_->GetLEDState(2, &state, &second, &flag, &value));
  EXPECT_EQ(state, 7);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(flag);
}

// Bytes 0–6 are single fields in order, bytes 7–8 the sector size high byte first (0x0100 = 256),
// byte 9 the flag pairs. 0x0A is binary 1010, so bits 1–0 and bits 3–2 both hold 2 and both flags
// are set.
TEST_F(LayoutTest, ProfilesInformationIsDecodedAndNeedsTenBytes) {
  devio::IFeature8100OnboardProfiles::OnboardProfilesInfo info;
  device_->answers = {Bytes{1, 2, 3, 4, 5, 6, 16, 0x01, 0x00, 0x0A}};
  ASSERT_TRUE(profiles_->GetOnboardProfilesInfo(&info));
  EXPECT_EQ(FunctionOf(device_->commands[0]), 0u);
  EXPECT_EQ(
      (std::vector<int>{info.memoryModel, info.profileFormat, info.macroFormat, info.profileCount,
                        info.profileCountOem, info.buttonCount, info.sectorCount}),
      (std::vector<int>{1, 2, 3, 4, 5, 6, 16}));
  EXPECT_EQ(info.sectorSize, 0x0100);
  EXPECT_TRUE(info.flagLowPair);
  EXPECT_TRUE(info.flagHighPair);

  // Each flag wants its two bits to hold exactly 2.
  for (auto [byte9, low, high] : {std::tuple{0x03, false, false}, std::tuple{0x06, true, false},
                                  std::tuple{0x09, false, true}, std::tuple{0x0C, false, false}}) {
    // 0x06 has low pair 2 and high pair 1, and 0x09 the reverse. 0x03 and 0x0C give 3 and 0 in the
    // pairs, so neither sets a flag.
    device_->answers = {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<Byte>(byte9)}};
    ASSERT_TRUE(profiles_->GetOnboardProfilesInfo(&info));
    EXPECT_EQ(info.flagLowPair, low) << byte9;
    EXPECT_EQ(info.flagHighPair, high) << byte9;
  }

  // Nine bytes, one short of the ten decoded above, must fail as too short.
  device_->answers = {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  EXPECT_FALSE(profiles_->GetOnboardProfilesInfo(&info));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
}

// SetOnboardMode sends 1 for true and 2 for false. The profile id 0x0203 and the BeginWrite and
// ExecuteMacro values go as 16-bit big-endian pairs. EndWrite carries no parameters.
TEST_F(LayoutTest, ProfileCommandsCarryTheirFunctionAndBigEndianParameters) {
  ASSERT_TRUE(profiles_->SetOnboardMode(true));
  ASSERT_TRUE(profiles_->SetOnboardMode(false));
  ASSERT_TRUE(profiles_->SetActiveProfile(devio::ProfileId{0x0203}));
  ASSERT_TRUE(profiles_->BeginWrite(0x0102, 0x0010, 0x0100));
  ASSERT_TRUE(profiles_->ExecuteMacro(0x1234, 0x5678));
  ASSERT_TRUE(profiles_->SetActiveProfileResolution(4));
  ASSERT_TRUE(profiles_->EndWrite());
  const std::vector<std::pair<unsigned, Bytes>> expected = {
      {1, {1}},
      {1, {2}},
      {3, {2, 3}},
      {6, {0x01, 0x02, 0x00, 0x10, 0x01, 0x00}},
      {9, {0x12, 0x34, 0x56, 0x78}},
      {12, {4}},
      {8, {}},
  };
  ASSERT_EQ(device_->commands.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(FunctionOf(device_->commands[i]), expected[i].first) << i;
    EXPECT_EQ(ParamsOf(device_->commands[i]), expected[i].second) << i;
  }
}

// The 10 data bytes are zero-padded to 16 on function 7. Answer bytes 0–1, high first, give
// 0x010A. Seventeen bytes or none are refused before sending, so the command count stays at 1.
TEST_F(LayoutTest, WriteDataPadsToSixteenAndRefusesNoneOrTooMany) {
  featuretest::LogCapture log;
  uint16_t value = 0;
  device_->answers = {Bytes{0x01, 0x0A, 0}};
  ASSERT_TRUE(profiles_->WriteData({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, &value));
  EXPECT_EQ(value, 0x010A);
  ASSERT_EQ(device_->commands.size(), 1u);
  EXPECT_EQ(FunctionOf(device_->commands[0]), 7u);
  EXPECT_EQ(ParamsOf(device_->commands[0]),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));

  EXPECT_FALSE(profiles_->WriteData(Bytes(17, 1), &value));
  EXPECT_FALSE(profiles_->WriteData({}, &value));
  EXPECT_EQ(device_->commands.size(), 1u);
  EXPECT_TRUE(log.Has("Feature8100OnboardProfiles::WriteData invalid parameter"));
}

// ReadData expects 16 bytes back. A 15-byte answer fails, logs the count it got and leaves the
// output empty; no answer at all logs a plain failure.
TEST_F(LayoutTest, ShortOrMissingReadAnswersFail) {
  featuretest::LogCapture log;
  std::vector<Byte> bytes;
  device_->answers = {Bytes(15, 0)};
  EXPECT_FALSE(profiles_->ReadData(1, 16, &bytes));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_TRUE(log.Has("Feature8100OnboardProfiles::ReadData returned too few bytes (15)"));
  EXPECT_TRUE(bytes.empty());

  device_->answers = {std::nullopt};
  EXPECT_FALSE(profiles_->ReadData(1, 16, &bytes));
  EXPECT_TRUE(log.Has("Feature8100OnboardProfiles::ReadData failed"));
}

struct ProfileEvents : devio::Subscriber<devio::IFeature8100OnboardProfiles::Report> {
  void onProfileActivated(devio::ProfileId p) override { activated.push_back(static_cast<int>(p)); }
  void onActiveProfileResolutionChanged(int index) override { resolutions.push_back(index); }
  std::vector<int> activated, resolutions;
};

// Immediate delivery runs the callbacks inside onFeatureReport. Report 0 with 00 03 activates
// profile 3, and report 1 with byte 0 of 2 gives resolution 2. Report 0 without parameters and
// report 2 add nothing to either list.
TEST_F(LayoutTest, NotificationsBecomeProfileEvents) {
  ProfileEvents events;
  ASSERT_TRUE(events.subscribe(profiles_, devio::Delivery::Immediate));
  profiles_->onFeatureReport(0, {0x00, 0x03});
  profiles_->onFeatureReport(1, {0x02, 0x00, 0x00});
  profiles_->onFeatureReport(0, {});  // no parameters
  profiles_->onFeatureReport(2, {0x01, 0x01});
  EXPECT_EQ(events.activated, std::vector<int>{3});
  EXPECT_EQ(events.resolutions, std::vector<int>{2});
}

}  // namespace
