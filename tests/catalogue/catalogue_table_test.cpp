// The catalogue as data: the features, classes and function ids the device family fixes,
// the feature table they are registered in, and how values are laid out and read back.
#include <gtest/gtest.h>

#include <sstream>

#include "devio/feature.h"
#include "devio/feature_registry.h"
#include "devio/features/catalogue.h"
#include "devio/features/catalogue_features.h"
#include "devio/features/ifeature0007_device_friendly_name.h"
#include "devio/features/ifeature1000_battery_unified_level_status.h"
#include "devio/features/ifeature8070_color_led_effects.h"
#include "tests/dfu/scripted_device.h"
#include "tests/features/log_capture.h"

namespace {

namespace cat = devio::catalogue;

// The family's fixed facts: class, and the function each operation sends in interface order
// ("-" where it sends no single fixed one).
struct Known {
  // Feature id, looked up with cat::find and compared with both the created feature's id() and its
  // spec().id.
  int id;
  // Expected class_name, compared exactly; it also labels each loop pass through SCOPED_TRACE.
  const char* cls;
  // One token per operation, separated by single spaces, in the exact text FunctionsOf produces,
  // so the two are compared as strings.
  const char* functions;
};

// clang-format off
const Known kKnown[] = {
    {0x0007, "Feature0007DeviceFriendlyName", "0 - 1 - 2 - 3 4"},
    {0x1000, "Feature1000BatteryUnifiedLeveStatus", "0 1"},
    {0x1001, "Feature1001BatteryVoltage", "0 1"},
    {0x1800, "Feature1800GenericTest", "0"},
    {0x1802, "Feature1802DeviceReset", "0"},
    {0x1806, "Feature1806ConfigurableDeviceProperties", "0 1 2 3"},
    {0x1814, "Feature1814ChangeHost", "0 1 2 3"},
    {0x1815, "Feature1815HostsInfos", "0 1 2 - 3 4 5 6 7 8"},
    {0x1981, "Feature1981KeyboardBacklight", "0 1"},
    {0x1B00, "Feature1B00SpecialKeys", "0 1"},
    {0x1B03, "Feature1B03SpecialKeys", "0 1 4 5"},
    {0x1B04, "Feature1B04SpecialKeys", "0 1 2 3"},
    {0x1BC0, "Feature1BC0ReportHIDUsages", "- 1 2"},
    {0x1C00, "Feature1C00PersistentRemappableAction", "0 1 2 3 4 5 6"},
    {0x1E00, "Feature1E00EnableHiddenFeatures", "0 1"},
    {0x1F1F, "Feature1F1FFirmwareProperties", "0 1 2 3 4 5 6 - - -"},
    {0x1F20, "Feature1F20ADCMeasurement", "0 1 2"},
    {0x2005, "Feature2005ButtonSwapCancel", "0 1"},
    {0x2110, "Feature2110SmartShift", "0 1"},
    {0x2121, "Feature2121HiResWheel", "0 1 1 2 2 3"},
    {0x2130, "Feature2130RatchetWheel", "0 1"},
    {0x2201, "Feature2201AdjustableDPI", "0 1 2 2 3 -"},
    {0x2205, "Feature2205PointerMotionScaling", "0 1"},
    {0x2230, "Feature2230AngleSnapping", "0 1"},
    {0x2240, "Feature2240SurfaceTuning", "0 1 2 3 4 5 6"},
    {0x2400, "Feature2400HybridTracking", "0 1 2 3"},
    {0x40A2, "Feature40A2FnInversion", "0 1"},
    {0x4220, "Feature4220LockKeyState", "0"},
    {0x4521, "Feature4521DisableKeys", "0 1 2"},
    {0x4522, "Feature4522DisableKeysByUsage", "0 1 2 3"},
    {0x4530, "Feature4530DualPlatform", "0 1"},
    {0x4531, "Feature4531MultiPlatform", "0 1 2 3"},
    {0x4540, "Feature4540KBLayout", "0"},
    {0x6010, "Feature6010Gestures", "0 1"},
    {0x6012, "Feature6012Gestures", "0 1"},
    {0x6100, "Feature6100TouchPadRawXY", "0 1 2"},
    {0x6500, "Feature6500Gestures", "0 1 2 3 4 - - - -"},
    {0x6501, "Feature6501Gestures", "- 0 1 - 3 - 5 6 7 8 - - - - - - 8 -"},
    {0x8010, "Feature8010Gkey", "0 1 2"},
    {0x8020, "Feature8020Mkeys", "0 1"},
    {0x8030, "Feature8030MR", "0"},
    {0x8060, "Feature8060ReportRate", "0 1 2"},
    {0x8070, "Feature8070ColorLEDEffects", "0 1 14 2 3 - - 4 5 6 7 8 9 10 11 12 13"},
    {0x8080, "Feature8080PerKeyLighting", "0 1 - 3 4 5"},
    {0x8110, "Feature8110MouseButtonSpy", "0 1 2 3 4"},
    {0x8111, "Feature8111LatencyMonitoring", "0 1"},
    {0x8120, "Feature8120GamingAttachments", "0 1 2"},
    {0x8123, "Feature8123ForceFeedback", "0 1 2 2 2 2 3 4 5 6 7 8"},
    {0x8300, "Feature8300Sidetone", "0 1"},
    {0x8310, "Feature8310Equalizer", "0 1 2 3"},
};
// clang-format on

std::string FunctionsOf(const cat::FeatureSpec& spec) {
  // One token per entry of spec.ops in order, with kNoFunction written as "-"; for example,
  // functions 0, none and 1 give "0 - 1".
  std::string text;
  for (const cat::OpSpec& op : spec.ops) {
    if (!text.empty()) text += ' ';
    text += op.function == cat::kNoFunction ? "-" : std::to_string(op.function);
  }
  return text;
}

TEST(CatalogueTable, HoldsTheFamilysFeaturesWithTheirFunctions) {
  // The size check runs first, so the table can hold no feature beyond kKnown; the loop below only
  // proves that each known id is present.
  ASSERT_EQ(cat::features().size(), std::size(kKnown));
  for (const Known& k : kKnown) {
    const cat::FeatureSpec* spec = cat::find(k.id);
    // Stops at the first missing id, printing it in hex, because the dereferences below need a
    // spec.
    ASSERT_NE(spec, nullptr) << std::hex << k.id;
    SCOPED_TRACE(k.cls);
    EXPECT_EQ(spec->class_name, k.cls);
    EXPECT_EQ(FunctionsOf(*spec), k.functions);
  }
  // The interfaces whose names differ from their class's.
  EXPECT_EQ(cat::find(0x1000)->interface_name, "IFeature1000BatteryUnifiedLevelStatus");
  // These ids carry interface names that do not follow the class name, so each is checked
  // separately.
  EXPECT_EQ(cat::find(0x4522)->interface_name, "IFeature4522DKU");
  EXPECT_EQ(cat::find(0x4530)->interface_name, "IFeature4530DualPlatform");
  // Taking the descriptive name from class "Feature4530DualPlatform" must yield "DualPlatform".
  EXPECT_EQ(cat::find(0x4530)->descriptive_name(), "DualPlatform");
}

// Sixty-one features in the table; all but 0x1814 and 0x1815 announce themselves once.
TEST(CatalogueTable, EveryFeatureIsRegisteredUnderItsInterface) {
  // Created before any create_feature call so that the announcements made during creation are
  // captured.
  featuretest::LogCapture log;
  auto device = std::make_shared<dfutest::ScriptedDevice>();
  // Ids registered outside the catalogue; they count toward the total only if feature_registered
  // says so.
  const int others[] = {0x0000, 0x0001, 0x0003, 0x0005, 0x0020, 0x00C0,
                        0x00C1, 0x00C2, 0x00D0, 0x1300, 0x8100};
  int registered = 0;
  // The bool adds 0 or 1 to the count.
  for (int id : others) registered += devio::feature_registered(id);
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.cls);
    ASSERT_TRUE(devio::feature_registered(k.id));
    ++registered;
    // Every feature is built at index 5 on the same scripted device.
    auto feature = devio::create_feature(k.id, 5, device);
    auto catalogue = std::dynamic_pointer_cast<devio::ICatalogueFeature>(feature);
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(feature->id(), k.id);
    EXPECT_EQ(catalogue->spec().id, k.id);
    char announced[40];
    // %04X gives four uppercase digits, so 0x1B00 becomes "Feature1B00", matching the log text.
    std::snprintf(announced, sizeof announced, "Devio: Feature%04X included", k.id);
    // The announcement must appear for every id except 0x1814 and 0x1815, and must not appear for
    // those two.
    EXPECT_EQ(log.Has(announced), k.id != 0x1814 && k.id != 0x1815);
  }
  // 50 catalogue ids plus the 11 others make 61, so this holds only if all 11 others are
  // registered too.
  EXPECT_EQ(registered, 61);
  // By the interface names callers use.
  auto feature = [&](int id) { return devio::create_feature(id, 5, device); };
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature4522DKU>(feature(0x4522)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature4530DualPlatform>(feature(0x4530)), nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<devio::IFeature1000BatteryUnifiedLevelStatus>(feature(0x1000)),
      nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature0007DeviceFriendlyName>(feature(0x0007)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::IFeature8070ColorLEDEffects>(feature(0x8070)),
            nullptr);
}

// Length is the payload span that fixed fields cover, pad included and a ":*" bytes field
// excluded; numbers counts the fields that are neither pad nor bytes. Since "u32 a@12" ends at 16
// and "u32 a@13" fails, the payload is 16 bytes.
TEST(CatalogueLayout, TextsParseOrSayWhatIsWrong) {
  const struct {
    const char* text;
    bool ok;
    size_t length, numbers;
  } cases[] = {
      {"", true, 0, 0},
      {"u8 a@0, u16 b@1, bytes c@3:*", true, 3, 2},
      {"bit a@0.7, bit b@0.3, bits c@0.0:3", true, 1, 3},
      {"idx zone@0, pad@1:2", true, 3, 1},
      {"u32 a@12", true, 16, 1},
      {"u32 a@13", false, 0, 0},                  // beyond the payload
      {"u8 a@0, u8 b@0", false, 0, 0},            // overlap
      {"bit a@0.1, bits b@0.0:2", false, 0, 0},   // overlapping bits
      {"bits a@0.6:3", false, 0, 0},              // outside the byte
      {"bytes a@0:*, u8 b@4", false, 0, 0},       // after a * field
      {"bytes a@0:2, bytes b@2:2", false, 0, 0},  // two bytes fields
      {"u8 @0", false, 0, 0},
      {"u9 a@0", false, 0, 0},
      {"u8 a", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const cat::Layout layout = cat::parse_layout(c.text);
    // The parser's error text is printed when the outcome differs.
    EXPECT_EQ(layout.ok(), c.ok) << layout.error;
    // A failed layout has no length or count worth checking.
    if (!c.ok) continue;
    EXPECT_EQ(layout.length(), c.length);
    EXPECT_EQ(layout.numbers(), c.numbers);
  }
}

TEST(CatalogueLayout, ValuesAreLaidOutMostSignificantFirstAndChecked) {
  const struct {
    const char* layout;
    cat::Args args;
    bool ok;
    std::vector<devio::Byte> sent;
    // Only the idx cases that are out of range (256, -1) expect this flag; every other failure
    // leaves it false.
    bool index_refused = false;
  } cases[] = {
      {"u8 a@0, u16 b@1", {{7, 0x1234}, {}}, true, {0x07, 0x12, 0x34}},
      {"s8 a@0, s16 b@1", {{-1, -2}, {}}, true, {0xFF, 0xFF, 0xFE}},
      {"u32 a@0", {{0x01020304}, {}}, true, {1, 2, 3, 4}},
      {"bit a@0.4, bit b@0.0, bits c@1.2:3", {{1, 1, 5}, {}}, true, {0x11, 0x14}},
      {"nz a@0", {{42}, {}}, true, {1}},
      {"idx a@0, pad@1:2, bytes d@3:4", {{9}, {0xAA}}, true, {9, 0, 0, 0xAA, 0, 0, 0}},
      {"bytes d@2:*", {{}, {1, 2, 3}}, true, {0, 0, 1, 2, 3}},
      {"idx a@0", {{256}, {}}, false, {}, true},
      {"idx a@0", {{-1}, {}}, false, {}, true},
      {"u16 a@0", {{0x10000}, {}}, false, {}},
      {"s8 a@0", {{128}, {}}, false, {}},
      {"bits a@0.0:3", {{8}, {}}, false, {}},
      {"u8 a@0", {{1, 2}, {}}, false, {}},          // one too many
      {"u8 a@0", {{1}, {5}}, false, {}},            // no bytes field
      {"bytes d@0:2", {{}, {1, 2, 3}}, false, {}},  // longer than its field
      {"u8 a@0, bytes d@1:*", {{1}, std::vector<devio::Byte>(16)}, false, {}},  // beyond a report
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // A fresh output and flag for each case, so one case's result cannot leak into the next.
    std::vector<devio::Byte> sent;
    bool index_refused = false;
    EXPECT_EQ(cat::encode(cat::parse_layout(c.layout), c.args, sent, index_refused), c.ok);
    // Checked on success too, where it must stay false.
    EXPECT_EQ(index_refused, c.index_refused);
    // The bytes sent are compared only when encoding succeeded.
    if (c.ok) {
      EXPECT_EQ(sent, c.sent);
    }
  }
}

TEST(CatalogueLayout, AnswersAreReadWithinWhatCame) {
  const cat::Layout layout =
      cat::parse_layout("u8 a@0, s16 b@1, bit c@3.7, bits d@3.0:3, bytes e@4:*");
  // 0xFF 0xFE as s16 is -2. Byte 0x8B has bit 7 set, giving c = 1, and its low three bits give d =
  // 0x8B & 7 = 3. The bytes field takes the rest.
  const cat::Answer full = cat::decode(layout, {0x05, 0xFF, 0xFE, 0x8B, 0x10, 0x20});
  EXPECT_EQ(full.numbers, (std::vector<int64_t>{5, -2, 1, 3}));
  EXPECT_EQ(full.bytes, (std::vector<devio::Byte>{0x10, 0x20}));
  EXPECT_EQ(full.value(layout, "d"), 3);
  // A name not in the layout returns the given default.
  EXPECT_EQ(full.value(layout, "missing", -9), -9);
  // Fields beyond the answer read as 0 and no byte beyond it is touched.
  const cat::Answer cut = cat::decode(layout, {0x05, 0xFF});
  // With only two bytes, b reads 0xFF as its high byte and 0 as its low byte, so 0xFF00 as signed
  // 16-bit is -256; c and d read 0.
  EXPECT_EQ(cut.numbers, (std::vector<int64_t>{5, 0xFF00 - 0x10000, 0, 0}));
  EXPECT_TRUE(cut.bytes.empty());
}

}  // namespace
