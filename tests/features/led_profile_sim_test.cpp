// LED control and on-board profiles against the simulated mouse: the commands as the
// device answers them, its refusals and its short answers.
#include <gtest/gtest.h>

#include <vector>

#include "devio/feature.h"
#include "devio/features/feature8100_onboard_profiles.h"
#include "devio/features/ifeature1300_led_control.h"
#include "devio/features/ifeature8100_onboard_profiles.h"
#include "tests/dfu/sim_mouse_fixture.h"
#include "tests/features/log_capture.h"

namespace {

using devio::Byte;
using Bytes = std::vector<Byte>;
using LEDInfo = devio::IFeature1300LEDControl::LEDInfo;

// Plug must run first in each test. It plugs the mouse, waits for FollowUntilMode(false) and
// fetches both features, stopping the test if either is absent.
class LedProfileSimTest : public dfutest::SimMouseFixture {
 protected:
  void Plug(sim::MouseConfig config = QuickConfig(), sim::MouseFaults faults = {}) {
    PlugMouse(config, faults);
    ASSERT_TRUE(FollowUntilMode(false));
    led_ = devio::feature_as<devio::IFeature1300LEDControl>(*Current(), 0x1300);
    profiles_ = devio::feature_as<devio::IFeature8100OnboardProfiles>(*Current(), 0x8100);
    ASSERT_TRUE(led_);
    ASSERT_TRUE(profiles_);
  }
  // The next answer of the mouse comes as a short report.
  void NextAnswerShort() {
    // These faults replace the mouse's earlier ones. One short answer is asked for, and the end of
    // ShortAnswersFailAsTooShort shows the mouse answering in full afterwards.
    sim::MouseFaults f;
    f.latency = std::chrono::microseconds(0);
    f.shortAnswer = 1;
    mouse_->setFaults(f);
  }

  // LEDs whose reported index is not their position: the LED at position 0 answers to 2
  // and the one at position 2 to 0, so a caller that mixes the two reads the wrong LED.
  static sim::MouseConfig SwappedIndexConfig() {
    // Each entry begins with the index the LED reports and its type, and ends with its nv
    // configuration: 0x31, 0x32, 0x33 by position.
    sim::MouseConfig c = QuickConfig();
    c.leds = {{2, 1, 1, 0x0083, 2, 0x31}, {1, 2, 1, 0x0083, 2, 0x32}, {0, 3, 1, 0x0083, 4, 0x33}};
    return c;
  }

  std::shared_ptr<devio::IFeature1300LEDControl> led_;
  std::shared_ptr<devio::IFeature8100OnboardProfiles> profiles_;
};

// Info is asked by position, but the nv configuration is asked by the reported index. So the pairs
// come out in type order 1, 2, 3 only when the two are kept apart. Setting LED index 2 then
// changes the LED at position 0 and leaves position 2 untouched. State 0x0102 reads back as 0x01.
TEST_F(LedProfileSimTest, LedsAreListedAndAddressedByTheIndexTheyReport) {
  Plug(SwappedIndexConfig());
  int count = 0;
  ASSERT_TRUE(led_->GetLEDCount(&count));
  ASSERT_EQ(count, 3);
  std::vector<std::pair<int, int>> typeToNv;
  for (int position = 0; position < count; ++position) {
    LEDInfo info;
    ASSERT_TRUE(led_->GetLEDInfo(position, &info));
    int nv = 0;
    ASSERT_TRUE(led_->GetNvConfig(info.index, &nv));
    typeToNv.push_back({info.type, nv});
  }
  EXPECT_EQ(typeToNv, (std::vector<std::pair<int, int>>{{1, 0x31}, {2, 0x32}, {3, 0x33}}));

  LEDInfo info;
  ASSERT_TRUE(led_->GetLEDInfo(0, &info));
  ASSERT_TRUE(led_->SetNvConfig(info.index, 0x41));
  EXPECT_EQ(mouse_->leds()[0].nvConfig, 0x41);
  EXPECT_EQ(mouse_->leds()[2].nvConfig, 0x33);

  bool sw = true;
  ASSERT_TRUE(led_->SetSWControl(1));
  ASSERT_TRUE(led_->HasSWControl(&sw));
  EXPECT_TRUE(sw);
  ASSERT_TRUE(led_->SetLEDState(1, 0x0102, 3, 4, 5));
  int state = 0;
  ASSERT_TRUE(led_->GetLEDState(1, &state));
  EXPECT_EQ(state, 0x01);
}

// Indices 4 and 9 fit a byte, so the library sends them. The mouse's refusal then surfaces as
// Qrp20Error2.
TEST_F(LedProfileSimTest, LedOutOfRangeIsRefusedByTheMouse) {
  Plug();
  LEDInfo info;
  int nv = 0;
  EXPECT_FALSE(led_->GetLEDInfo(4, &info));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  EXPECT_FALSE(led_->GetNvConfig(9, &nv));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  EXPECT_FALSE(led_->SetNvConfig(9, 1));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
}

// A short answer leaves 3 parameter bytes, which is the count ReadData logs.
TEST_F(LedProfileSimTest, ShortAnswersFailAsTooShort) {
  Plug();
  featuretest::LogCapture log;
  LEDInfo info;
  NextAnswerShort();
  EXPECT_FALSE(led_->GetLEDInfo(0, &info));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_TRUE(log.Has("Feature1300LEDControl::GetLEDInfo response too short"));

  Bytes bytes;
  NextAnswerShort();
  EXPECT_FALSE(profiles_->ReadData(0, 0, &bytes));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);
  EXPECT_TRUE(log.Has("Feature8100OnboardProfiles::ReadData returned too few bytes (3)"));

  devio::IFeature8100OnboardProfiles::OnboardProfilesInfo pinfo;
  NextAnswerShort();
  EXPECT_FALSE(profiles_->GetOnboardProfilesInfo(&pinfo));
  EXPECT_EQ(devio::error_record().err, devio::CommandResponseTooShort);

  // The mouse answers in full again.
  ASSERT_TRUE(led_->GetLEDInfo(0, &info));
  EXPECT_EQ(info.type, 1);
}

// The quick configuration has 16 sectors of 256 bytes. Profile 0x0100 is refused by the mouse.
TEST_F(LedProfileSimTest, ProfileMemoryLayoutAndSelection) {
  Plug();
  devio::IFeature8100OnboardProfiles::OnboardProfilesInfo info;
  ASSERT_TRUE(profiles_->GetOnboardProfilesInfo(&info));
  EXPECT_EQ(info.sectorCount, 16);
  EXPECT_EQ(info.sectorSize, 256);

  ASSERT_TRUE(profiles_->SetActiveProfile(devio::ProfileId{3}));
  ASSERT_TRUE(profiles_->SetActiveProfileResolution(2));
  devio::ProfileId profile{};
  int resolution = -1;
  ASSERT_TRUE(profiles_->GetActiveProfile(&profile));
  ASSERT_TRUE(profiles_->GetActiveProfileResolution(&resolution));
  EXPECT_EQ(static_cast<int>(profile), 3);
  EXPECT_EQ(resolution, 2);

  bool onboard = false;
  ASSERT_TRUE(profiles_->SetOnboardMode(false));
  ASSERT_TRUE(profiles_->IsOnboardMode(&onboard));
  EXPECT_FALSE(onboard);
  ASSERT_TRUE(profiles_->SetOnboardMode(true));
  ASSERT_TRUE(profiles_->IsOnboardMode(&onboard));
  EXPECT_TRUE(onboard);

  EXPECT_FALSE(profiles_->SetActiveProfile(devio::ProfileId{0x0100}));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
}

// Sector 5 covers bytes 1280–1535 of profile memory. Only those bytes may differ from the snapshot
// taken before the write.
TEST_F(LedProfileSimTest, SectorWrittenAndReadBackLeavesTheOthersAlone) {
  Plug();
  const Bytes before = mouse_->profileMemory();
  Bytes sector(256);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<Byte>(0xA0 ^ i);
  ASSERT_TRUE(devio::WriteSector(*profiles_, 5, sector));
  Bytes back;
  ASSERT_TRUE(devio::ReadSector(*profiles_, 5, 256, &back));
  EXPECT_EQ(back, sector);

  Bytes expected = before;
  std::copy(sector.begin(), sector.end(), expected.begin() + 5 * 256);
  EXPECT_EQ(mouse_->profileMemory(), expected);
}

// Sector 16 is one past the last. A 16-byte read at offset 241 and a 256-byte write at offset 16
// run past the 256-byte sector. WriteData fails when no write has begun. Writing 16 of 256 bytes
// and then ending must leave memory as it was.
TEST_F(LedProfileSimTest, ProfileMemoryRefusesWhatIsOutOfRange) {
  Plug();
  const Bytes before = mouse_->profileMemory();
  Bytes bytes;
  EXPECT_FALSE(profiles_->ReadData(16, 0, &bytes));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  EXPECT_FALSE(profiles_->ReadData(0, 241, &bytes));
  EXPECT_FALSE(profiles_->BeginWrite(16, 0, 256));
  EXPECT_FALSE(profiles_->BeginWrite(0, 16, 256));
  EXPECT_FALSE(profiles_->WriteData({1, 2}, nullptr)) << "no write was begun";

  // A write that ends early is not committed.
  ASSERT_TRUE(profiles_->BeginWrite(2, 0, 256));
  ASSERT_TRUE(profiles_->WriteData(Bytes(16, 0x55), nullptr));
  EXPECT_FALSE(profiles_->EndWrite());
  EXPECT_EQ(mouse_->profileMemory(), before);
}

}  // namespace
