// Every event of every catalogue feature, raised by the simulated mouse: its notifications
// (software id 0) and the answers other programs receive to a shared setting.
#include <mutex>
#include <set>

#include "devio/features/feature1f1f_firmware_property.h"
#include "devio/subscriber.h"
#include "tests/catalogue/catalogue_sim_fixture.h"

namespace cattest {
namespace {

// One catalogue event as the recorder received it: the full "Interface::Type::handler" name, the
// software id of the report it came from, and the decoded values.
struct Seen {
  std::string name;
  unsigned swid = 0;
  devio::catalogue::Answer values;
};

// Every catalogue event of the features it subscribed to, as they come (read thread).
class Recorder : public devio::Subscriber<devio::ICatalogueFeature::Event> {
 public:
  // Runs on the read thread, so it appends under the mutex; count() and last() take the same lock
  // on the test thread.
  void onCatalogueEvent(const devio::catalogue::EventSpec& event, unsigned swid,
                        const devio::catalogue::Answer& values) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({event.name, swid, values});
  }
  // The tests take this count before each stimulus and pump until it grows, so each row waits for
  // its own event rather than one left over from an earlier row.
  size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Requires at least one recorded event, because back() on an empty vector is undefined. The
  // tests only call it after count() has grown past the earlier snapshot.
  Seen last() {
    std::lock_guard lock(mutex_);
    return seen_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// One row per event to raise. The event name leaves out the interface name, which the tests prefix
// from the feature's spec. The function is the event's function index. The payload is hex text.
// Numbers and bytes are the values the decoder must produce. For example, 0x1001's "0F 3C" becomes
// 3900, which is 0x0F3C read big-endian.
struct EventRow {
  int feature = 0;
  std::string event;  // "Type::handler"
  int function = 0;
  // When set, the mouse sends the payload as another program's answer instead of a notification.
  bool foreign = false;  // another program's answer instead of a notification
  std::string payload;
  std::vector<int64_t> numbers = {};
  Bytes bytes = {};
};

// clang-format off
const std::vector<EventRow> kEvents = {
    {0x1000, "Report::onBatteryLevelStatus", 0, false, "32 14 01", {50, 20, 1}},
    {0x1001, "Report::OnBatteryInfoChange", 0, false, "0F 3C 8A 00", {3900, 1, 1, 2}},
    {0x1800, "GenericResponse::onTestResponse", 0, false, "AB CD", {}, H("AB CD")},
    {0x1814, "CookieChange::onCookieChange", 0, false, "02 7F", {2, 127}},
    {0x1981, "Report::onBacklightChangeEvent", 0, false, "03", {3}},
    {0x1B00, "KeyReport::onKeyChange", 0, false, "00 50 00 51 00 00 00 00", {0x50, 0x51, 0, 0}},
    {0x1B03, "KeyReport::OnKeyDiverted", 5, true, "00 52 01", {0x52, 1}},
    {0x1B03, "KeyReport::onKeyChange", 0, false, "00 52 00 00 00 00 00 00", {0x52, 0, 0, 0}},
    {0x1B04, "KeyReport::OnKeyDiverted", 3, true, "00 C3 03 00 D0", {0xC3, 1, 1, 0xD0}},
    {0x1B04, "KeyReport::onKeyChange", 0, false, "00 C3 00 C4 00 00 00 00", {0xC3, 0xC4, 0, 0}},
    {0x1B04, "RawXYReport::onRawXY", 1, false, "FF FE 00 05 00 00 00 00", {-2, 5}},
    {0x1BC0, "Report::OnUsageEvent", 0, false, "00 0C 00 E9", {0x0C, 0xE9}},
    {0x1F1F, "Report::onReport", 0, false, "01 02", {1, 2}},
    {0x1F20, "Report::onStatusChange", 0, false, "0F A0 03", {4000, 3}},
    {0x2005, "SettingChange::onSettingChange", 1, true, "07", {1}},
    {0x2121, "Report::onWheelMovement", 0, false, "13 00 01 FF FF", {3, 1, 1, -1}},
    {0x2121, "RatchetSwitch::onRatchetSwitch", 1, false, "01", {1}},
    {0x2121, "SettingChange::onSettingChange", 2, true, "06 05 06", {0, 1, 1, 5, 6}},
    {0x2130, "Report::onWheelMovement", 3, false, "FF 01 00", {-1, 1}},
    {0x2240, "Report::onShutterCalibrationDone", 0, false, "01 F4 00", {500, 0}},
    {0x2240, "Report::onSqualCalibrationDone", 1, false, "00 64 01", {100, 1}},
    {0x2400, "Report::onHybridStateChange", 1, false, "01 FF FF 00 02 FF FE 00 04 00 05 00 06 AA 00 07", {1, -1, 2, -2, 4, 5, 6, 7}},
    {0x2400, "Report::onHybridRawData", 15, false, "DE AD BE EF", {}, H("DE AD BE EF")},
    {0x40A2, "SettingChange::onSettingChange", 1, true, "00", {0}},
    {0x4220, "Report::onLockKeyChange", 0, false, "02", {0, 1, 0}},
    {0x4521, "SettingChange::onSettingChange", 2, true, "18", {1, 1, 0, 0, 0}},
    {0x4530, "Report::onPlatformChangeEvent", 0, false, "02", {2}},
    {0x4531, "Report::onPlatformChangeEvent", 0, false, "01 03 00", {1, 3, 0}},
    {0x6010, "Report::onReport", 0, false, "01 FE 02 02", {1, -2, 2, 2}},
    {0x6012, "Report::onReport", 0, false, "02 03 FD 01", {2, 3, -3, 1}},
    {0x6100, "Report::onDualXYData", 0, false, "01 00 02 00 01 03 00 04 00 02", {256, 512, 1, 768, 1024, 2}},
    {0x6100, "Report::onModeChanged", 1, false, "01", {1}},
    {0x6500, "Report::OnGestureRotateEvent", 0, false, "00 01 FF 9C", {1, -100}},
    {0x6500, "Report::OnGestureScrollEvent", 1, false, "00 02 00 0A FF F6", {2, 10, -10}},
    {0x6500, "Report::OnGestureSwipeEvent", 2, false, "00 03 00 64 00 00", {3, 100, 0}},
    {0x6500, "Report::OnGestureTapEvent", 3, false, "00 04 02", {4, 2}},
    {0x6500, "Report::OnGestureZoomEvent", 4, false, "00 05 00 32", {5, 50}},
    {0x6501, "GestureReport::OnGesture", 0, false, "01 AA BB", {1}, H("AA BB")},
    {0x6501, "GestureReport::OnGestureDiverted", 1, false, "02 01", {2, 1}},
    {0x6501, "GestureReport::OnGestureDxDy", 2, false, "01 FF FF 00 01", {1, -1, 1}},
    {0x6501, "GestureReport::OnGestureEnabled", 3, false, "02 00", {2, 0}},
    {0x6501, "GestureReport::OnGestureFingerProgress", 4, false, "01 02 00 64", {1, 2, 100}},
    {0x6501, "GestureReport::OnGestureFingerStart", 5, false, "01 01 00 10 00 20", {1, 1, 16, 32}},
    {0x6501, "GestureReport::OnGestureTriggerXY", 6, false, "03 01 00 02 00", {3, 256, 512}},
    {0x6501, "GestureReport::OnParamChange", 8, false, "01 0E 0F", {1}, H("0E 0F")},
    {0x6501, "GestureReport::OnGestureUnknown", 9, false, "99", {}, H("99")},
    {0x8010, "Report::onButtonReport", 0, false, "00 00 00 05", {5}},
    {0x8020, "Report::onButtonReport", 0, false, "02", {2}},
    {0x8030, "Report::onButtonReport", 0, false, "01", {1}},
    {0x8070, "Report::onSyncReport", 0, false, "01 02 03 04", {}, H("01 02 03 04")},
    {0x8110, "Report::onButtonReport", 0, false, "00 03 00 00 00 00 00 00", {3}},
    {0x8111, "Report::onLatencyEvent", 0, false, "00 08 00 2A", {8, 42}},
    {0x8120, "Report::onAttachmentChanged", 0, false, "00 12 34 56 78", {0, 0x12345678}},
    {0x8123, "ForceNotification::onExpiredForces", 0, false, "01 03", {}, H("01 03")},
};
// clang-format on

TEST_F(CatalogueSimTest, EveryEventIsDecodedFromWhatTheMouseSends) {
  Plug();
  // Another program: any software id but ours and the device's own 0.
  const uint8_t other = Current()->swid() == 5 ? 6 : 5;
  // A single recorder serves every row: it is subscribed to each row's feature in turn and keeps
  // every event it receives.
  Recorder recorder;
  // Collects the full names this table exercises, so the loop after the table can check them
  // against the whole catalogue.
  std::set<std::string> covered;
  for (const EventRow& row : kEvents) {
    auto feature = Feature(row.feature);
    ASSERT_NE(feature, nullptr);
    const std::string name = std::string(feature->spec().interface_name) + "::" + row.event;
    SCOPED_TRACE(name);
    covered.insert(name);
    ASSERT_TRUE(recorder.subscribe(feature, devio::Delivery::Immediate));
    const size_t before = recorder.count();
    // Foreign rows go out as an answer carrying the other program's software id. All other rows go
    // out as notifications, which carry software id 0.
    if (row.foreign) {
      mouse_->answerOtherProgram(static_cast<uint16_t>(row.feature),
                                 static_cast<uint8_t>(row.function), other, H(row.payload));
    } else {
      mouse_->notify(static_cast<uint16_t>(row.feature), static_cast<uint8_t>(row.function),
                     H(row.payload));
    }
    // Pumps the stack until this row's event has arrived, and only then takes the last one seen.
    ASSERT_TRUE(stack_->pump([&] { return recorder.count() > before; }));
    const Seen seen = recorder.last();
    EXPECT_EQ(seen.name, name);
    EXPECT_EQ(seen.swid, row.foreign ? other : 0u);
    EXPECT_EQ(seen.values.numbers, row.numbers);
    // Rows that expect only numbers leave bytes empty, and the bytes check uses
    // StartsWithThenZeros.
    EXPECT_TRUE(StartsWithThenZeros(seen.values.bytes, row.bytes));
  }
  // Each event in the catalogue must appear in kEvents. Adding an event to a feature without
  // adding a row makes this fail with "is not tried".
  for (const auto& spec : devio::catalogue::features()) {
    for (const auto& event : spec.events) {
      EXPECT_TRUE(covered.count(event.name)) << event.name << " is not tried";
    }
  }
}

// The same events as short reports (3 payload bytes): those that need more raise nothing,
// from a notification and from another program's answer alike.
TEST_F(CatalogueSimTest, EventsThatNeedMoreThanAShortReportRaiseNothingFromOne) {
  Plug();
  const uint8_t other = Current()->swid() == 5 ? 6 : 5;
  Recorder recorder;
  size_t tried = 0;
  for (const EventRow& row : kEvents) {
    auto feature = Feature(row.feature);
    ASSERT_NE(feature, nullptr);
    const std::string name = std::string(feature->spec().interface_name) + "::" + row.event;
    // Looks up the row's event spec by its full name, so the table and the catalogue must spell it
    // identically.
    const devio::catalogue::EventSpec* spec = nullptr;
    for (const auto& e : feature->spec().events) {
      if (e.name == name) spec = &e;
    }
    ASSERT_NE(spec, nullptr) << name;
    // Rows whose event needs at most 3 payload bytes are skipped, because a short report can carry
    // everything those events need.
    if (spec->need <= 3) continue;
    SCOPED_TRACE(name);
    ++tried;
    ASSERT_TRUE(recorder.subscribe(feature, devio::Delivery::Immediate));
    const size_t before = recorder.count();
    Bytes payload = H(row.payload);
    // resize truncates long payloads to 3 bytes and zero-pads short ones. For example, "0F 3C 8A
    // 00" becomes 0F 3C 8A.
    payload.resize(3);
    const auto index = Current()->feature_by_id(row.feature)->index();
    const auto swid = row.foreign ? other : uint8_t{0};
    // Builds the short report by hand: report id 0x10, device index 0xFF, the feature's index,
    // then the function in the high nibble and the software id in the low nibble. For example,
    // function 1 with id 0 gives 0x10, and function 2 with id 5 gives 0x25.
    Bytes report = {0x10, 0xFF, index, static_cast<Byte>(row.function << 4 | swid)};
    report.insert(report.end(), payload.begin(), payload.end());
    mouse_->sendUnsolicited(report);
    SendMarker();
    // The count is read right after SendMarker, without pumping, and must not have grown since the
    // snapshot.
    EXPECT_EQ(recorder.count(), before);
  }
  // More than 20 rows must actually be tried. This keeps the test from passing when nearly every
  // row is skipped.
  EXPECT_GT(tried, 20u);
}

// Records the (property, status) pair of each firmware-property notification, under its mutex, as
// the read thread delivers them.
class PropertyChanges
    : public devio::Subscriber<devio::IFeature1F1FFirmwareProperty::Notification> {
 public:
  void onPropertyChanged(int property, int status) override {
    std::lock_guard lock(mutex);
    seen.push_back({property, status});
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;
};

// A property of its own follows the feature's notifications that name it, and reads and
// writes its value whole.
TEST_F(CatalogueSimTest, FirmwarePropertyFollowsItsOwnNotifications) {
  Plug();
  auto properties = Feature<devio::IFeature1F1FFirmwareProperties>(0x1F1F);
  ASSERT_NE(properties, nullptr);
  // Creates the property with number 1. It should react only to notifications that name property
  // 1.
  auto property = devio::Feature1F1FFirmwareProperty::create(properties, 1);
  ASSERT_NE(property, nullptr);
  PropertyChanges changes;
  ASSERT_TRUE(changes.subscribe(property, devio::Delivery::Immediate));
  // The first notification names property 0 and the second names property 1 with status 7. Only
  // the second should reach this property, so the count settles at 1 with the pair (1, 7).
  mouse_->notify(0x1F1F, 0, H("00 05"));
  mouse_->notify(0x1F1F, 0, H("01 07"));
  ASSERT_TRUE(stack_->pump([&] { return changes.count() == 1; }));
  EXPECT_EQ(changes.seen[0], std::make_pair(1, 7));

  // A write followed by a read must round-trip the whole text. The mouse's own catalogue must also
  // hold it as property 1, which shows the write reached the device.
  ASSERT_TRUE(property->Write(T("a value written in pieces")));
  Bytes value;
  ASSERT_TRUE(property->Read(&value));
  EXPECT_EQ(value, T("a value written in pieces"));
  EXPECT_EQ(mouse_->catalogue().property(1), T("a value written in pieces"));
}

}  // namespace
}  // namespace cattest
