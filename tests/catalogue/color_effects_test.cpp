// The colour LED effects feature against the simulated mouse: the zone and effect table it
// reads at creation, the zone check, the version gate and its notification.
#include <mutex>

#include "devio/features/feature8070_color_led_effects.h"
#include "tests/catalogue/catalogue_sim_fixture.h"
#include "tests/features/log_capture.h"

namespace cattest {
namespace {

using Effects = devio::IFeature8070ColorLEDEffects;
using Op = Effects::Op;
using devio::catalogue::Args;

class SyncReports : public devio::Subscriber<Effects::Report> {
 public:
  void onSyncReport(const std::vector<Byte>& payload) override {
    std::lock_guard lock(mutex);
    reports.push_back(payload);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  std::mutex mutex;
  std::vector<Bytes> reports;
};

class ColorEffectsTest : public CatalogueSimTest {
 protected:
  // The mouse plugged, with the feature not yet made.
  void PlugLogged(sim::MouseConfig config = CatalogueConfig()) {
    Plug(config);
    writes_ = std::make_unique<arvex_test::WriteLog>();
    EXPECT_TRUE(writes_->subscribe(Current(), devio::Delivery::Immediate));
  }
  std::shared_ptr<Effects> Plugged(sim::MouseConfig config = CatalogueConfig()) {
    PlugLogged(config);
    return Feature<Effects>(Effects::kId);
  }
  size_t Writes() { return writes_->count(); }

  std::unique_ptr<arvex_test::WriteLog> writes_;
};

// Two zones of three and one effects: 1 + 2 + 4 commands and the root's version query
// (after the root's lookup that loads the feature).
TEST_F(ColorEffectsTest, TableIsReadOnceAtCreation) {
  featuretest::LogCapture log;
  PlugLogged();
  auto effects = Feature<Effects>(Effects::kId);
  ASSERT_NE(effects, nullptr);
  const Byte index = std::dynamic_pointer_cast<devio::Feature>(effects)->index();
  size_t toFeature = 0, rootLookups = 0;
  for (const Bytes& w : writes_->reports()) {
    toFeature += w[2] == index;
    rootLookups += w[2] == 0 && (w[3] >> 4) == 0 && w[4] == 0x80 && w[5] == 0x70;
  }
  EXPECT_EQ(toFeature, 1u + 2u + 4u);
  EXPECT_EQ(rootLookups, 2u);  // the lookup that loads the feature, and its version
  EXPECT_TRUE(log.Has("Feature8070ColorLEDEffects, enumerated all zones/effects in "))
      << log.Text();
  EXPECT_EQ(std::dynamic_pointer_cast<devio::Feature>(effects)->version(), 1);

  const auto zones = effects->zones();
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].location, 0x0001);
  EXPECT_EQ(zones[0].effects, (std::vector<Effects::EffectRecord>{
                                  {0x0000, 0, 0}, {0x0001, 1000, 50}, {0x0003, 2000, 100}}));
  EXPECT_EQ(zones[1].location, 0x0002);
  EXPECT_EQ(zones[1].effects, (std::vector<Effects::EffectRecord>{{0x000A, 500, 5}}));

  // Found by identifiers from the table: only the setting goes out.
  const size_t now = Writes();
  ASSERT_TRUE(effects->SetEffectByIdentifiers(0x0001, 0x0003, {0x10, 0x20}));
  EXPECT_EQ(Writes() - now, 1u);
  const auto set = mouse_->catalogue().zoneEffects();
  EXPECT_EQ(set[0].first, 2);
  EXPECT_TRUE(StartsWithThenZeros(set[0].second, {0x10, 0x20}));
}

TEST_F(ColorEffectsTest, ZoneAndEffectOutsideTheTableAreRefused) {
  auto effects = Plugged();
  ASSERT_NE(effects, nullptr);
  const size_t before = Writes();
  // Every operation with the zone check, for the zone just past the table.
  const std::vector<std::pair<int, Args>> zoned = {
      {Op::GetZoneInformation, Args{{2}, {}}}, {Op::QueryZone, Args{{2, 0}, {}}},
      {Op::ReadZone, Args{{2}, {}}},           {Op::ZoneCommand, Args{{2}, {}}},
      {Op::GetZoneState, Args{{2}, {}}},       {Op::SetZone, Args{{2, 1}, {}}},
  };
  for (const auto& [op, args] : zoned) {
    SCOPED_TRACE(effects->spec().op(op)->name);
    EXPECT_FALSE(effects->Call(op, args, nullptr));
    EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  }
  // No zone at that location, no effect with that identifier in the zone at 0x0002.
  EXPECT_FALSE(effects->SetEffectByIdentifiers(0x0009, 0x0000, {}));
  EXPECT_FALSE(effects->SetEffectByIdentifiers(0x0002, 0x0003, {}));
  EXPECT_EQ(Writes(), before);

  // The effect information has no check of its own: the mouse refuses the effect.
  Effects::EffectRecord record;
  record.id = 7;
  EXPECT_FALSE(effects->GetEffectInformation(1, 1, &record));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  EXPECT_EQ(record.id, 0xFFFF);
  // The last zone still passes.
  EXPECT_TRUE(effects->SetZone(1, 0x0102));
  EXPECT_EQ(mouse_->catalogue().zoneValue(1), 0x0102);
}

// Version 0: the version 1 functions and the notification are gone; the others work.
TEST_F(ColorEffectsTest, VersionZeroHasOnlyTheFirstFunctions) {
  sim::MouseConfig config = CatalogueConfig();
  config.catalogue.colorEffectsVersion = 0;
  auto effects = Plugged(config);
  ASSERT_NE(effects, nullptr);
  SyncReports sync;
  ASSERT_TRUE(sync.subscribe(effects, devio::Delivery::Immediate));
  const size_t before = Writes();
  bool first = true, second = true;
  EXPECT_FALSE(effects->FunctionsAvailable());
  EXPECT_FALSE(effects->GetFlags(&first, &second));
  for (int op = Op::GetNvConfig; op <= Op::SetZone; ++op) {
    EXPECT_FALSE(effects->Call(op, {}, nullptr)) << effects->spec().op(op)->name;
  }
  EXPECT_EQ(Writes(), before);

  int zones = 0;
  EXPECT_TRUE(effects->GetDeviceInformation(&zones, nullptr, nullptr));
  EXPECT_EQ(zones, 2);
  EXPECT_TRUE(effects->GetZoneInformation(1, nullptr));
  std::vector<Byte> list;
  EXPECT_TRUE(effects->QueryZone(0, 1, nullptr, &list));
  EXPECT_TRUE(effects->GetEffectInformation(0, 1, nullptr));
  EXPECT_TRUE(effects->SetZoneEffect(0, 1, {}));
  EXPECT_TRUE(effects->SetEffectByIdentifiers(0x0002, 0x000A, {}));

  mouse_->notify(Effects::kId, 0, {1, 2, 3, 4});
  SendMarker();
  EXPECT_EQ(sync.count(), 0u);
}

TEST_F(ColorEffectsTest, SyncReportNeedsFourBytes) {
  auto effects = Plugged();
  ASSERT_NE(effects, nullptr);
  SyncReports sync;
  ASSERT_TRUE(sync.subscribe(effects, devio::Delivery::Immediate));
  SendShortNotification(Effects::kId, 0, {1, 2, 3});
  SendMarker();
  EXPECT_EQ(sync.count(), 0u);
  mouse_->notify(Effects::kId, 0, {1, 2, 3, 4});
  ASSERT_TRUE(stack_->pump([&] { return sync.count() == 1; }));
  EXPECT_TRUE(StartsWithThenZeros(sync.reports[0], {1, 2, 3, 4}));
}

// A zone answer that names another zone: the table stays empty, and every operation with
// the zone check reads it again and fails the same way.
TEST_F(ColorEffectsTest, ZoneAnswerForAnotherZoneLeavesNoTable) {
  sim::MouseConfig config = CatalogueConfig();
  config.catalogue.colorZoneWrongEcho = true;
  auto effects = Plugged(config);
  ASSERT_NE(effects, nullptr);
  EXPECT_TRUE(effects->zones().empty());
  EXPECT_FALSE(effects->ZoneCommand(0));
  EXPECT_EQ(devio::error_record().err, devio::UnexpectedResponse);
  EXPECT_FALSE(effects->SetEffectByIdentifiers(0x0001, 0x0000, {}));
  EXPECT_TRUE(effects->zones().empty());
}

}  // namespace
}  // namespace cattest
