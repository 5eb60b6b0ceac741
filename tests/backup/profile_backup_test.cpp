// The profile backup against the simulated mouse and the registry: what it saves, what it
// writes back, and that a backup is neither lost nor written to a mouse it is not from.
#include <gtest/gtest.h>

#include <vector>

#include "app/drivers/devio_profile_backup.h"
#include "app/package_identity.h"
#include "app/profile_backup_store.h"
#include "platform/registry.h"
#include "tests/backup/mouse_settings.h"
#include "tests/backup/trace_capture.h"
#include "tests/dfu/sim_mouse_fixture.h"

namespace {

namespace reg = platform::registry;
using Bytes = std::vector<uint8_t>;

using Settings = backuptest::MouseSettings;

class ProfileBackupTest : public dfutest::SimMouseFixture {
 protected:
  void SetUp() override {
    SimMouseFixture::SetUp();
    reg::Key::remove(reg::Hive::CurrentUser, app::RegistryKeyPath());
  }

  void Plug(sim::MouseConfig config = QuickConfig()) {
    PlugMouse(config);
    ASSERT_TRUE(FollowUntilMode(false));
  }
  app::DevioProfileBackup NewRun() {
    return app::DevioProfileBackup([this] { return Current(); });
  }

  Settings Read() { return backuptest::ReadSettings(*mouse_); }
  Settings Personalise() { return backuptest::Personalise(*mouse_); }
  void FactoryReset() { backuptest::FactoryReset(*mouse_); }
  void RefuseChanges(bool refuse) {
    sim::MouseFaults f;
    f.latency = std::chrono::microseconds(0);
    f.refuseSettingChanges = refuse;
    mouse_->setFaults(f);
  }
  app::MouseIdentity Identity() {
    app::MouseIdentity id;
    EXPECT_TRUE(app::ReadMouseIdentity(*Current(), &id));
    return id;
  }
  static reg::Key ToolKey() {
    reg::Key key;
    EXPECT_EQ(reg::Key::open(reg::Hive::CurrentUser, app::RegistryKeyPath(), key), reg::kSuccess);
    return key;
  }
  // LEDs whose reported index is not their position.
  static sim::MouseConfig SwappedIndexConfig() {
    sim::MouseConfig c = QuickConfig();
    c.leds = {{2, 1, 1, 0x0083, 2, 0x21},
              {1, 2, 1, 0x0083, 2, 0x22},
              {0, 3, 1, 0x0083, 4, 0x23},
              {3, 4, 2, 0x00FF, 1, 0x24}};
    return c;
  }
};

TEST_F(ProfileBackupTest, SettingsSurviveTheResetThroughTheRegistry) {
  Plug();
  const Settings before = Personalise();
  auto backup = NewRun();
  backup.TakeAndStore();
  ASSERT_TRUE(backup.HoldsBackup());
  EXPECT_EQ(backup.sectorsRead(), 16);

  // The values under the names and types the tool's key has always had.
  reg::Key key = ToolKey();
  Bytes data;
  ASSERT_EQ(key.readBinary("ProfileData", data), reg::kSuccess);
  EXPECT_EQ(data, before.memory);
  const std::vector<std::pair<const char*, uint32_t>> dwords = {{"ProfileId", 3},
                                                                {"ResIndex", 2},
                                                                {"BatteryLighting", 0x51},
                                                                {"DpiLighting", 0x52},
                                                                {"ProfileLighting", 0x53}};
  for (const auto& [name, expected] : dwords) {
    uint32_t value = 0;
    EXPECT_EQ(key.readDword(name, value), reg::kSuccess) << name;
    EXPECT_EQ(value, expected) << name;
  }

  FactoryReset();
  backup.RestoreAndDiscard();
  Settings after = Read();
  EXPECT_EQ(after.memory, before.memory);
  EXPECT_EQ(after.profile, 3);
  EXPECT_EQ(after.resolution, 2);
  EXPECT_EQ(after.nv, (std::vector<uint8_t>{0x51, 0x52, 0x53}));
  EXPECT_EQ(mouse_->leds()[3].nvConfig, 0x01) << "the logo LED's lighting is not kept";
  EXPECT_FALSE(backup.HoldsBackup());
  EXPECT_FALSE(app::profile_backup_store::Stored()) << "a backup written back is removed";
}

TEST_F(ProfileBackupTest, LedsAreReadAndWrittenByTheIndexTheyReport) {
  Plug(SwappedIndexConfig());
  auto backup = NewRun();
  backup.TakeAndStore();
  ASSERT_TRUE(backup.HoldsBackup());
  EXPECT_EQ(backup.record().batteryLighting, 0x21u);
  EXPECT_EQ(backup.record().dpiLighting, 0x22u);
  EXPECT_EQ(backup.record().profileLighting, 0x23u);

  FactoryReset();
  backup.RestoreAndDiscard();
  EXPECT_EQ(Read().nv, (std::vector<uint8_t>{0x21, 0x22, 0x23}));
}

TEST_F(ProfileBackupTest, SeventeenLedsMeanNoBackupAndNothingRestored) {
  sim::MouseConfig config = QuickConfig();
  config.leds.assign(17, sim::MouseLed{0, 1, 1, 0x0083, 2, 0x21});
  for (size_t i = 0; i < config.leds.size(); ++i) config.leds[i].index = static_cast<uint8_t>(i);
  Plug(config);
  Personalise();
  auto backup = NewRun();
  backup.TakeAndStore();
  EXPECT_FALSE(backup.HoldsBackup());
  EXPECT_FALSE(app::profile_backup_store::Stored());

  FactoryReset();
  const Settings reset = Read();
  backup.RestoreAndDiscard();
  EXPECT_EQ(Read(), reset);
}

// An LED whose information cannot be read is skipped; its value stays 0, and 0 is never
// written back.
TEST_F(ProfileBackupTest, UnreadableLedIsSkippedAndItsZeroNotWritten) {
  sim::MouseConfig config = QuickConfig();
  config.leds[1].infoFails = true;  // the DPI LED
  Plug(config);
  const Settings before = Personalise();
  auto backup = NewRun();
  backup.TakeAndStore();
  ASSERT_TRUE(backup.HoldsBackup());
  EXPECT_EQ(backup.record().dpiLighting, 0u);
  EXPECT_EQ(backup.record().batteryLighting, 0x51u);

  FactoryReset();
  backup.RestoreAndDiscard();
  EXPECT_EQ(Read().nv, (std::vector<uint8_t>{0x51, 0x01, 0x53}));
  EXPECT_EQ(Read().memory, before.memory);
}

TEST_F(ProfileBackupTest, FailedRestoreKeepsTheBackupAndTheNextRunWritesItBack) {
  Plug();
  const Settings before = Personalise();
  {
    backuptest::TraceCapture trace;
    auto backup = NewRun();
    backup.TakeAndStore();
    FactoryReset();
    RefuseChanges(true);
    backup.RestoreAndDiscard();
    EXPECT_NE(Read(), before);
    EXPECT_TRUE(app::profile_backup_store::Stored());
    EXPECT_EQ(trace.Count("the profile backup is kept for the next run"), 1);
  }
  RefuseChanges(false);
  // The next run: the mouse is judged, the backup left behind goes back.
  auto next = NewRun();
  next.RestoreLeftOver();
  EXPECT_EQ(Read(), before);
  EXPECT_FALSE(app::profile_backup_store::Stored());
}

// An answer lost anywhere in the write-back: the library sends the command again, and a
// 16-byte piece of a sector the mouse took the first time must not shift the rest of the
// sector. The settings are back on the mouse, or the backup is kept for the next run.
TEST_F(ProfileBackupTest, AnswerLostDuringTheRestoreNeitherShiftsNorLosesTheSettings) {
  stack_->timings.answer_timeout_ms = 100;  // each lost answer costs one wait
  Plug();
  const Settings before = Personalise();
  // Every third answer of the lighting and the first two sectors: begin, pieces and end.
  for (int lost = 1; lost <= 40; lost += 3) {
    SCOPED_TRACE(testing::Message() << "answer " << lost << " of the restore lost");
    auto backup = NewRun();
    backup.TakeAndStore();
    ASSERT_TRUE(backup.HoldsBackup());
    FactoryReset();
    sim::MouseFaults f;
    f.latency = std::chrono::microseconds(0);
    f.dropAnswer = lost;
    mouse_->setFaults(f);
    backup.RestoreAndDiscard();
    RefuseChanges(false);
    if (Read() != before) {
      EXPECT_TRUE(app::profile_backup_store::Stored()) << "the settings are lost";
      NewRun().RestoreLeftOver();
      EXPECT_EQ(Read(), before);
    }
    EXPECT_FALSE(app::profile_backup_store::Stored());
  }
}

// A backup an earlier run could not write back holds the user's settings; while it still
// cannot be written, it is this run's backup too, not a copy of the factory settings.
TEST_F(ProfileBackupTest, LeftOverThatStillFailsIsKeptInsteadOfAFreshCopy) {
  Plug();
  const Settings before = Personalise();
  NewRun().TakeAndStore();
  FactoryReset();
  RefuseChanges(true);

  auto run = NewRun();
  run.TakeAndStore();
  ASSERT_TRUE(run.HoldsBackup());
  EXPECT_EQ(run.record().profileData, before.memory);
  app::StoredProfileBackup stored;
  ASSERT_TRUE(app::profile_backup_store::Load(&stored));
  EXPECT_EQ(stored.profileData, before.memory);

  RefuseChanges(false);
  run.RestoreAndDiscard();
  EXPECT_EQ(Read(), before);
  EXPECT_FALSE(app::profile_backup_store::Stored());
}

// A backup left in the registry is only written to the mouse it was read from.
TEST_F(ProfileBackupTest, LeftOverOfAnotherMouseIsNotWritten) {
  Plug();
  FactoryReset();
  const Settings reset = Read();
  const app::MouseIdentity self = Identity();
  struct Case {
    const char* what;
    app::MouseIdentity owner;
    bool lightingWritten;
  };
  const Case cases[] = {
      {"another unit", {self.model, self.unitId ^ 1, self.layout}, false},
      {"another model", {self.model + 1, self.unitId, self.layout}, false},
      {"another sector count", {self.model, self.unitId, self.layout + (1 << 16)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mouse_->setProfileMemory(reset.memory);
    for (const auto& led : mouse_->leds()) mouse_->setLedNvConfig(led.index, 0x01);
    app::StoredProfileBackup stored;
    stored.profileData.assign(app::kProfileDataSize, 0x42);
    stored.batteryLighting = 0x61;
    stored.owner = c.owner;
    ASSERT_TRUE(app::profile_backup_store::Save(stored));

    NewRun().RestoreLeftOver();
    EXPECT_EQ(Read().memory, reset.memory);
    EXPECT_EQ(Read().nv[0], c.lightingWritten ? 0x61 : 0x01);
    EXPECT_TRUE(app::profile_backup_store::Stored()) << "kept for its own mouse";
  }

  // This mouse's update takes its own backup in its place.
  NewRun().TakeAndStore();
  app::StoredProfileBackup now;
  ASSERT_TRUE(app::profile_backup_store::Load(&now));
  EXPECT_EQ(now.owner, self);
  EXPECT_EQ(now.profileData, reset.memory);
}

TEST_F(ProfileBackupTest, IncompleteBackupInTheRegistryIsNoBackup) {
  Plug();
  FactoryReset();
  const Settings reset = Read();
  app::StoredProfileBackup stored;
  stored.profileData.assign(app::kProfileDataSize, 0x42);
  stored.batteryLighting = 0x61;
  stored.owner = Identity();
  const std::vector<std::pair<const char*, std::function<void(reg::Key&)>>> damages = {
      {"4095 bytes", [](reg::Key& k) { k.writeBinary("ProfileData", Bytes(4095, 0x42)); }},
      {"text", [](reg::Key& k) { k.writeString("ProfileData", "x"); }},
      {"no lighting value", [](reg::Key& k) { k.deleteValue("DpiLighting"); }},
      {"no owner", [](reg::Key& k) { k.deleteValue("ProfileUnitId"); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(app::profile_backup_store::Save(stored));
    reg::Key key = ToolKey();
    damage(key);
    EXPECT_FALSE(app::profile_backup_store::Stored());
    auto run = NewRun();
    run.RestoreLeftOver();
    EXPECT_FALSE(run.Load());
    run.RestoreAndDiscard();
    EXPECT_EQ(Read(), reset);
  }
}

}  // namespace
