// Settings the catalogue features share with other programs: the configuration is claimed
// first; a setting made while the device is away is kept, also in the registry, and sent at
// its next connection, in this run of the library or a later one.
#include "devio/features/catalogue_features.h"
#include "devio/features/feature1b04_special_keys.h"
#include "devio/features/feature2121_hi_res_wheel.h"
#include "devio/features/kept_settings.h"
#include "platform/registry.h"
#include "tests/catalogue/away_link.h"
#include "tests/catalogue/catalogue_sim_fixture.h"
#include "tests/dfu/scripted_device.h"
#include "tests/features/log_capture.h"

namespace cattest {
namespace {

using devio::catalogue::Args;
using Keys = devio::IFeature1B04SpecialKeys;

constexpr char kKeptKey[] = "SOFTWARE\\Kestova\\devio\\PendingChanges";

// The values kept in the registry now, by device.
std::vector<std::string> KeptDevices() {
  using namespace platform::registry;
  Key key;
  std::vector<std::string> names;
  if (Key::open(Hive::CurrentUser, kKeptKey, key) == kSuccess) key.subkeys(names);
  return names;
}

// A scripted device whose configuration cannot be claimed, or that is away.
class RefusingDevice : public dfutest::ScriptedDevice {
 public:
  bool claimable = true;
  bool away = false;
  int registrations = 0;
  bool set_configured(std::shared_ptr<devio::Feature>) override {
    if (!claimable) devio::set_error(devio::GeneralFailure, "cookie");
    return claimable;
  }
  bool register_pending_change(std::shared_ptr<devio::Feature>) override {
    ++registrations;
    return true;
  }
  bool sendSynchronousCommand(const std::vector<Byte>& command, std::vector<Byte>& response,
                              int use_cache, const std::vector<unsigned>& positions) override {
    if (away) {
      devio::set_error(devio::NotConnected);
      return false;
    }
    return ScriptedDevice::sendSynchronousCommand(command, response, use_cache, positions);
  }
};

TEST(SharedSettings, UnclaimedConfigurationSendsNothing) {
  featuretest::LogCapture log;
  auto device = std::make_shared<RefusingDevice>();
  device->claimable = false;
  auto swap = std::make_shared<devio::Feature2005ButtonSwapCancel>(2, device);
  EXPECT_FALSE(
      swap->Call(devio::Feature2005ButtonSwapCancel::Op::Operation2, Args{{1}, {}}, nullptr));
  EXPECT_TRUE(device->commands.empty());
  EXPECT_TRUE(log.Has("set_configured failed"));
  EXPECT_TRUE(swap->pending_changes().empty());
}

// Kept in order while away; the first failing replay keeps the rest for the next connection.
TEST(SharedSettings, PendingChangesReplayInOrderAndAFailureKeepsThem) {
  featuretest::LogCapture log;
  auto device = std::make_shared<RefusingDevice>();
  device->away = true;
  auto keys = std::make_shared<devio::Feature1B04SpecialKeys>(2, device);
  ASSERT_TRUE(keys->SetCtrlIdReportingNow(0x00C3, 1, 0));
  ASSERT_TRUE(keys->SetCtrlIdReportingNow(0x00C4, 3, 0x00D0));
  EXPECT_TRUE(log.Has("Feature 0x1B04 caching pending change"));
  EXPECT_EQ(devio::error_record().err, devio::NoError);
  EXPECT_EQ(device->registrations, 1);  // registered once for both
  ASSERT_EQ(keys->pending_changes().size(), 2u);

  device->away = false;
  device->answers = {Bytes{0, 0, 0}, std::nullopt};  // the second one gets no answer
  EXPECT_FALSE(keys->write_pending_changes(true));
  EXPECT_TRUE(log.Has("Feature1B04SpecialKeys::process_pending_changes(device_configured = 1)"));
  ASSERT_EQ(keys->pending_changes().size(), 1u);
  EXPECT_EQ(keys->pending_changes()[0].numbers, (std::vector<int64_t>{0xC4, 3, 0xD0}));

  device->commands.clear();
  ASSERT_TRUE(keys->write_pending_changes(true));
  EXPECT_TRUE(keys->pending_changes().empty());
  ASSERT_EQ(device->commands.size(), 1u);
  EXPECT_EQ(Bytes(device->commands[0].begin() + 4, device->commands[0].begin() + 9),
            H("00 C4 03 00 D0"));
}

// Only the set operations of the five that keep them: 0x2121 fails while away.
TEST(SharedSettings, WheelModeIsNotKeptWhileAway) {
  auto device = std::make_shared<RefusingDevice>();
  device->away = true;
  auto wheel = std::make_shared<devio::Feature2121HiResWheel>(2, device);
  EXPECT_FALSE(
      wheel->Operation5(true, false, false, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(devio::error_record().err, devio::NotConnected);
  EXPECT_TRUE(wheel->pending_changes().empty());
}

TEST(SharedSettings, KeptValueCodingRefusesAnythingElse) {
  const std::vector<Args> list = {Args{{0xC3, 1, -5}, {}}, Args{{}, H("01 02 03")}};
  std::vector<Args> back;
  ASSERT_TRUE(devio::kept_settings::decode(devio::kept_settings::encode(list), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].numbers, list[0].numbers);
  EXPECT_EQ(back[1].bytes, list[1].bytes);
  std::vector<uint8_t> value = devio::kept_settings::encode(list);
  for (const auto& broken : {std::vector<uint8_t>{}, std::vector<uint8_t>{2, 0, 0},
                             std::vector<uint8_t>(value.begin(), value.end() - 1)}) {
    EXPECT_FALSE(devio::kept_settings::decode(broken, back));
    EXPECT_TRUE(back.empty());
  }
  value.push_back(0);
  EXPECT_FALSE(devio::kept_settings::decode(value, back));
}

class SharedSettingsSimTest : public CatalogueSimTest {
 protected:
  void PlugAway() {
    stack_->wrapTransport = [this](std::shared_ptr<devio::IHardwareDevice> hwdev) {
      link_ = AwayLink::over(std::move(hwdev));
      return link_;
    };
    Plug();
    ASSERT_NE(link_, nullptr);
    keys_ = Feature<Keys>(Keys::kId);
    ASSERT_NE(keys_, nullptr);
    // The configuration feature is known before the mouse goes away: a Device that has to
    // load it while the device is away takes it for missing and counts itself configured.
    ASSERT_NE(Current()->feature_by_id(0x0020), nullptr);
  }
  // The application goes inactive and active again: the device processes a connect.
  void Reconnect() {
    auto manager = stack_->manager();
    manager->set_active(false);
    manager->set_active(true);
    stack_->drain();
  }
  // The reporting the mouse holds for control 0x00C3: flags and remap.
  Bytes MouseReporting() {
    Bytes stored = mouse_->catalogue().stored(Keys::kId, 2);
    return Bytes(stored.begin() + 2, stored.begin() + 5);
  }

  std::shared_ptr<AwayLink> link_;
  std::shared_ptr<Keys> keys_;
};

TEST_F(SharedSettingsSimTest, SettingMadeWhileAwayGoesOutAtTheNextConnection) {
  PlugAway();
  featuretest::LogCapture log;
  link_->away = true;
  ASSERT_TRUE(keys_->SetCtrlIdReportingNow(0x00C3, 3, 0x00D0));
  EXPECT_TRUE(log.Has("Feature 0x1B04 caching pending change"));
  EXPECT_EQ(MouseReporting(), H("01 00 C4"));
  EXPECT_EQ(KeptDevices().size(), 1u);

  link_->away = false;
  Reconnect();
  ASSERT_TRUE(stack_->pump([&] { return MouseReporting() == H("03 00 D0"); })) << log.Text();
  ASSERT_TRUE(stack_->pump([&] { return KeptDevices().empty(); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<devio::CatalogueFeature>(keys_)->pending_changes().empty());
}

// The program that made the setting ended before the mouse came back: the next run of the
// library finds it in the registry and sends it at the mouse's next connection.
TEST_F(SharedSettingsSimTest, SettingKeptInTheRegistryOutlivesTheLibrary) {
  PlugAway();
  link_->away = true;
  ASSERT_TRUE(keys_->SetCtrlIdReportingNow(0x00C3, 2, 0x0042));
  ASSERT_EQ(KeptDevices().size(), 1u);

  // The program ends; the same mouse is plugged in for a new one.
  keys_.reset();
  link_.reset();
  current_.reset();
  stack_.reset();  // first: it takes the process's run loop with it
  stack_ = std::make_unique<arvex_test::SimStack>();
  stack_->timings.answer_timeout_ms = 200;
  stack_->timings.retries = 1;
  PlugAway();
  EXPECT_EQ(MouseReporting(), H("01 00 C4"));
  EXPECT_EQ(std::dynamic_pointer_cast<devio::CatalogueFeature>(keys_)->pending_changes().size(),
            1u);

  featuretest::LogCapture log;
  Reconnect();
  ASSERT_TRUE(stack_->pump([&] { return MouseReporting() == H("02 00 42"); })) << log.Text();
  ASSERT_TRUE(stack_->pump([&] { return KeptDevices().empty(); }));
}

}  // namespace
}  // namespace cattest
