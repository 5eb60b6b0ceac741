// Pointer, wheel, key and power features: the rules they add to their layouts, their typed
// events, and the battery's states as the simulated mouse goes through them.
#include <mutex>

#include "devio/features/feature1000_battery_unified_leve_status.h"
#include "devio/features/feature1001_battery_voltage.h"
#include "devio/features/feature1b04_special_keys.h"
#include "devio/features/feature2121_hi_res_wheel.h"
#include "devio/features/feature2130_ratchet_wheel.h"
#include "devio/features/feature2201_adjustable_dpi.h"
#include "devio/features/feature2400_hybrid_tracking.h"
#include "devio/features/feature8060_report_rate.h"
#include "devio/features/feature8110_mouse_button_spy.h"
#include "tests/catalogue/catalogue_sim_fixture.h"
#include "tests/dfu/scripted_device.h"
#include "tests/features/log_capture.h"

namespace cattest {
namespace {

using Battery = devio::IFeature1000BatteryUnifiedLevelStatus;
using Voltage = devio::IFeature1001BatteryVoltage;
using Keys = devio::IFeature1B04SpecialKeys;
using Wheel = devio::IFeature2121HiResWheel;
using Ratchet = devio::IFeature2130RatchetWheel;
using Dpi = devio::IFeature2201AdjustableDPI;
using Hybrid = devio::IFeature2400HybridTracking;
using Rate = devio::IFeature8060ReportRate;
using Spy = devio::IFeature8110MouseButtonSpy;

// ---- On a scripted device: exact answers ----

class ScriptTest : public ::testing::Test {
 protected:
  // Each test gets its own scripted device: the features built on it record what they send in
  // commands and take their replies, in order, from answers.
  std::shared_ptr<dfutest::ScriptedDevice> device_ = std::make_shared<dfutest::ScriptedDevice>();
};

// The resolution list: 16-bit words after the sensor's number, a 0xE0 word for the step,
// a 0 word or the payload's end closing it.
TEST_F(ScriptTest, SensorResolutionListRule) {
  auto dpi = std::make_shared<devio::Feature2201AdjustableDPI>(4, device_);
  // Each case pairs an answer with the expected result and error. In the first case the sensor
  // byte is 00, then come 00 C8 = 200, E0 32 as the step word with step 0x32 = 50, 2E E0 = 12000,
  // and the 00 00 word that closes the list.
  const struct {
    const char* payload;
    bool ok;
    devio::ErrorCode err;
    std::vector<uint16_t> list;
    int step;
  } cases[] = {
      {"00 00 C8 E0 32 2E E0 00 00 00 00 00 00 00 00 00", true, devio::NoError, {200, 12000}, 50},
      {"00 01 90 03 20", true, devio::NoError, {400, 800}, 0},         // ends with the payload
      {"00 01 90 03 20 05", false, devio::UnexpectedResponse, {}, 0},  // half a word left
      {"00 01 90 03 20 06 40 0C 80 19 00 32 00 64 00 C8", false, devio::UnexpectedResponse, {}, 0},
      {"01 00 C8 00 00", false, devio::UnexpectedResponse, {}, 0},  // another sensor's list
      {"00 00 C8", false, devio::CommandResponseTooShort, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    device_->answers = {H(c.payload)};
    // The list and step are filled with values the call cannot produce. The failing cases expect
    // an empty list and a step of 0, so this shows that the call resets both even when it fails.
    std::vector<uint16_t> list = {1};
    int step = -1;
    // Cleared for each case, so that a success is checked against NoError and not against the
    // error an earlier case left behind.
    devio::clear_error();
    EXPECT_EQ(dpi->GetSensorDPIList(&list, &step, 0), c.ok);
    EXPECT_EQ(devio::error_record().err, c.err);
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(step, c.step);
  }
  // Nothing to bring a resolution into: nothing is set.
  device_->commands.clear();
  // The answer names sensor 0 and closes its list at once, so the list is empty. The call fails
  // after sending only the list request, because it has no range to bring 800 into.
  device_->answers = {H("00 00 00")};
  EXPECT_FALSE(dpi->SetSensorDPIInRange(800, 0));
  EXPECT_EQ(device_->commands.size(), 1u);
}

TEST_F(ScriptTest, ReportRateIsOneToEightMilliseconds) {
  featuretest::LogCapture log;
  auto rate = std::make_shared<devio::Feature8060ReportRate>(4, device_);
  // The rejected values include 257, which would read as 1 if cut to a byte. All four are refused
  // before anything is sent, so the range check is made on the int.
  for (int refused : {0, 9, 257, -1}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(rate->SetReportRate(refused));
    EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
  }
  EXPECT_TRUE(device_->commands.empty());
  EXPECT_TRUE(log.Has("Feature8060ReportRate::SetReportRate invalid report rate"));
  ASSERT_TRUE(rate->SetReportRate(1));
  ASSERT_EQ(device_->commands.size(), 1u);
  // Byte 4 is the first parameter byte, after the report id, device index, feature index and
  // function/swid byte.
  EXPECT_EQ(device_->commands[0][4], 0x01);

  // Answers of 0 and 9 fall outside 1 to 8. Each is refused, and the output is left at -1, which
  // shows it is written only on success.
  for (Byte answered : {0, 9}) {
    device_->answers = {Bytes{answered, 0, 0}};
    int value = -1;
    EXPECT_FALSE(rate->GetReportRate(&value));
    EXPECT_EQ(value, -1);
  }
  EXPECT_TRUE(log.Has("Feature8060ReportRate::GetReportRate invalid report rate"));
  // The count of sent commands is taken here, so the null-pointer calls can be shown to fail
  // before they send anything.
  const size_t sent = device_->commands.size();
  EXPECT_FALSE(rate->GetReportRate(nullptr));
  EXPECT_FALSE(rate->Operation1(nullptr));
  EXPECT_EQ(device_->commands.size(), sent);
  EXPECT_TRUE(log.Has("Feature8060ReportRate::GetReportRate null ptr"));
}

TEST_F(ScriptTest, HybridReportingModesOtherThanTheThreeFail) {
  featuretest::LogCapture log;
  auto hybrid = std::make_shared<devio::Feature2400HybridTracking>(4, device_);
  // Modes 0, 1 and 255 are returned exactly as the device answered them.
  for (int mode : {0, 1, 255}) {
    device_->answers = {Bytes{static_cast<Byte>(mode), 0, 0}};
    int got = -1;
    EXPECT_TRUE(hybrid->GetHybridReportingMode(&got));
    EXPECT_EQ(got, mode);
  }
  // The answer 2 is what produces the UnknownMode log line checked below.
  device_->answers = {Bytes{2, 0, 0}};
  EXPECT_FALSE(hybrid->GetHybridReportingMode(nullptr));
  EXPECT_TRUE(log.Has("Feature2400HybridTracking::GetHybridReportingMode UnknownMode"));
}

// A report longer than the 20 bytes of a long report (another transport's) is read no
// further than each operation's layout, and its byte lists take what is there.
TEST_F(ScriptTest, LongerReportsAreReadWithinTheirLayout) {
  auto spy = std::make_shared<devio::Feature8110MouseButtonSpy>(4, device_);
  // The payload bytes count 0, 1, 2 and so on, so the expected slice shows exactly which bytes
  // were taken: the first 16, while the rest of the 60-byte answer is ignored.
  Bytes long_payload(60);
  for (size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<Byte>(i);
  device_->answers = {long_payload};
  Bytes bytes;
  ASSERT_TRUE(spy->Operation4(&bytes));
  EXPECT_EQ(bytes, Bytes(long_payload.begin(), long_payload.begin() + 16));
  auto dpi = std::make_shared<devio::Feature2201AdjustableDPI>(4, device_);
  // The payload is the sensor byte 0, then 28 words 01 01 through 01 1C (257 to 284), then the
  // closing 00 00. That is 59 bytes in all, and every word is read, well past 16 payload bytes.
  Bytes words = {0};
  for (int i = 0; i < 28; ++i) {
    words.push_back(0x01);
    words.push_back(static_cast<Byte>(i + 1));
  }
  words.push_back(0);
  words.push_back(0);
  device_->answers = {words};
  std::vector<uint16_t> list;
  ASSERT_TRUE(dpi->GetSensorDPIList(&list, nullptr, 0));
  EXPECT_EQ(list.size(), 28u);
}

// ---- Against the simulated mouse ----

template <class Handler>
class Collect : public devio::Subscriber<Handler> {
 public:
  // seen is filled by the event handlers and polled by the test through count(), so add() and
  // count() both take the mutex.
  std::mutex mutex;
  std::vector<std::vector<int64_t>> seen;
  // Every handler's arguments, whether bool, unsigned or int16_t, are widened to int64_t. This
  // lets one vector type hold and compare events of any feature.
  void add(std::vector<int64_t> values) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(values));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

class BatteryEvents : public Collect<Battery::Report> {
  void onBatteryLevelStatus(int level, int next, int status) override {
    add({level, next, status});
  }
};
class VoltageEvents : public Collect<Voltage::Report> {
  // flag7, flag3 and value are recorded in the order the test derives them from voltageFlags: bit
  // 7, bit 3 and the low three bits.
  void OnBatteryInfoChange(const Voltage::BatteryInfo& i) override {
    add({i.voltage, i.flag7, i.flag3, i.value});
  }
};

// The battery as it discharges, charges and fills: both power features report every state,
// asked and on their own.
TEST_F(CatalogueSimTest, BatteryStatesAreReportedAsTheyChange) {
  Plug();
  auto battery = Feature<Battery>(Battery::kId);
  auto voltage = Feature<Voltage>(Voltage::kId);
  ASSERT_TRUE(battery && voltage);
  BatteryEvents levels;
  VoltageEvents volts;
  ASSERT_TRUE(levels.subscribe(battery, devio::Delivery::Immediate));
  ASSERT_TRUE(volts.subscribe(voltage, devio::Delivery::Immediate));
  int criticalLevel = 0;
  // Only the critical level is asked for. The other outputs are null, so the call has to accept
  // null for the values a caller does not want.
  ASSERT_TRUE(battery->GetBatteryCapability(nullptr, nullptr, nullptr, &criticalLevel));
  EXPECT_EQ(criticalLevel, 5);

  // The fields are level, nextLevel, status, millivolts and voltageFlags, and status steps through
  // 0 to 4. For example, 0x8C gives flag7 = 1, flag3 = 1 and value 4, while 0x0B gives 0, 1 and 3.
  const sim::MouseBattery states[] = {
      {90, 50, 0, 4100, 0x00},    // discharging
      {5, 0, 0, 3450, 0x00},      // at the critical level
      {5, 20, 1, 3700, 0x89},     // recharging (external power, charging, value 1)
      {95, 100, 2, 4150, 0x8A},   // almost full
      {100, 100, 3, 4200, 0x0B},  // full, charger still connected
      {60, 50, 4, 3950, 0x8C},    // slow recharge
  };
  for (const auto& s : states) {
    SCOPED_TRACE(static_cast<int>(s.status));
    const size_t before = levels.count(), vbefore = volts.count();
    mouse_->setBattery(s);
    // A single battery change has to produce an event from both features. The pump waits until
    // each count has grown past its value from before.
    ASSERT_TRUE(stack_->pump([&] { return levels.count() > before && volts.count() > vbefore; }));
    const std::vector<int64_t> level = {s.level, s.nextLevel, s.status};
    const std::vector<int64_t> info = {s.millivolts, (s.voltageFlags >> 7) & 1,
                                       (s.voltageFlags >> 3) & 1, s.voltageFlags & 7};
    EXPECT_EQ(levels.seen.back(), level);
    EXPECT_EQ(volts.seen.back(), info);

    // The same state, now asked for directly, has to match what both notifications reported.
    int l = -1, n = -1, st = -1;
    ASSERT_TRUE(battery->GetBatteryLevelStatus(&l, &n, &st));
    EXPECT_EQ((std::vector<int64_t>{l, n, st}), level);
    Voltage::BatteryInfo asked;
    ASSERT_TRUE(voltage->Operation1(&asked));
    EXPECT_EQ((std::vector<int64_t>{asked.voltage, asked.flag7, asked.flag3, asked.value}), info);
  }
  // A voltage notification needs 4 bytes, though the voltage answer has only 3.
  const size_t before = volts.count();
  SendShortNotification(Voltage::kId, 0, {0x0F, 0xA0, 0x80});
  SendMarker();
  EXPECT_EQ(volts.count(), before);
}

class KeyEvents : public Collect<Keys::KeyReport> {
  void OnKeyDiverted(unsigned swid, uint16_t control, bool diverted, bool second,
                     uint16_t remap) override {
    add({swid, control, diverted, second, remap});
  }
  void onKeyChange(const std::vector<uint16_t>& controls) override {
    add(std::vector<int64_t>(controls.begin(), controls.end()));
  }
};
class RawXY : public Collect<Keys::RawXYReport> {
  void onRawXY(int16_t x, int16_t y) override { add({x, y}); }
};
class WheelMoves : public Collect<Wheel::Report> {
  void onWheelMovement(int value, bool flag, int16_t d1, int16_t d2) override {
    add({value, flag, d1, d2});
  }
};
class Ratchets : public Collect<Wheel::RatchetSwitch> {
  void onRatchetSwitch(bool state) override { add({state}); }
};
class WheelSettings : public Collect<Wheel::SettingChange> {
  void onSettingChange(unsigned swid, bool f0, bool f1, bool f2, int v1, int v2) override {
    add({swid, f0, f1, f2, v1, v2});
  }
};
class RatchetMoves : public Collect<Ratchet::Report> {
  void onWheelMovement(int8_t d1, int8_t d2) override { add({d1, d2}); }
};
class HybridStates : public Collect<Hybrid::Report> {
  void onHybridStateChange(const Hybrid::State& s) override {
    add({s.state, s.signedValues[0], s.signedValues[3], s.values[0], s.values[2]});
  }
};
class Buttons : public Collect<Spy::Report> {
  void onButtonReport(uint16_t buttons) override { add({buttons}); }
};

// The typed events of the pointer and key features, from the mouse's own reports.
TEST_F(CatalogueSimTest, PointerAndKeyEventsReachTheirTypedHandlers) {
  Plug();
  featuretest::LogCapture log;
  // Some events here come from another program. This picks a software id that differs from the
  // device's own, 5 or 6, so the test can tell those events apart.
  const uint8_t other = Current()->swid() == 5 ? 6 : 5;
  KeyEvents keys;
  RawXY raw;
  WheelMoves moves;
  Ratchets ratchets;
  WheelSettings settings;
  RatchetMoves ratchetMoves;
  HybridStates hybrid;
  Buttons buttons;
  ASSERT_TRUE(keys.subscribe(Feature<Keys>(Keys::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(raw.subscribe(Feature<Keys>(Keys::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(moves.subscribe(Feature<Wheel>(Wheel::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(ratchets.subscribe(Feature<Wheel>(Wheel::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(settings.subscribe(Feature<Wheel>(Wheel::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(ratchetMoves.subscribe(Feature<Ratchet>(Ratchet::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(hybrid.subscribe(Feature<Hybrid>(Hybrid::kId), devio::Delivery::Immediate));
  ASSERT_TRUE(buttons.subscribe(Feature<Spy>(Spy::kId), devio::Delivery::Immediate));

  // Function 1 carries raw XY as signed 16-bit words: FF FE is -2 and 00 05 is 5.
  mouse_->notify(Keys::kId, 1, H("FF FE 00 05 00 00 00 00"));
  // Function 0 lists the pressed controls as 16-bit words: 0x00C3, 0, 0x00D7, 0.
  mouse_->notify(Keys::kId, 0, H("00 C3 00 00 00 D7 00 00"));
  // This is the answer to another program's function 3 call. Control 0x00C3 with flags 03 gives
  // diverted = 1 and second = 1, and remap is 0x00D0 = 208, as the log line confirms.
  mouse_->answerOtherProgram(Keys::kId, 3, other, H("00 C3 03 00 D0"));
  // 0x13 yields the value 3 and a set flag; 00 01 and FF FF are the signed deltas 1 and -1.
  mouse_->notify(Wheel::kId, 0, H("13 00 01 FF FF"));
  mouse_->notify(Wheel::kId, 1, H("01"));
  // 0x05 sets f0 and f2 but not f1; 08 and 10 are the values 8 and 16.
  mouse_->answerOtherProgram(Wheel::kId, 2, other, H("05 08 10"));
  // The two movement bytes are signed: FF is -1 and 01 is 1.
  mouse_->notify(Ratchet::kId, 0, H("FF 01 00"));
  // 80 00 is signedValues[0] = -32768, 7F FF is signedValues[3] = 32767, 12 34 is values[0] and 56
  // 78 is values[2]. The AA byte is not among the recorded fields.
  mouse_->notify(Hybrid::kId, 1, H("02 80 00 00 00 00 00 7F FF 12 34 00 00 AA 56 78"));
  mouse_->notify(Spy::kId, 0, H("01 02 00 00 00 00 00 00"));
  // The Spy report is the last one sent. The test waits for it alone before checking every other
  // handler.
  ASSERT_TRUE(stack_->pump([&] { return buttons.count() == 1; }));

  EXPECT_EQ(raw.seen, (std::vector<std::vector<int64_t>>{{-2, 5}}));
  EXPECT_EQ(keys.seen,
            (std::vector<std::vector<int64_t>>{{0xC3, 0, 0xD7, 0}, {other, 0xC3, 1, 1, 0xD0}}));
  EXPECT_TRUE(log.Has("sending OnKeyDiverted(swid=0x" + std::to_string(other) +
                      " control=195, diverted=1, remap=208)"));
  EXPECT_EQ(moves.seen, (std::vector<std::vector<int64_t>>{{3, 1, 1, -1}}));
  EXPECT_EQ(ratchets.seen, (std::vector<std::vector<int64_t>>{{1}}));
  EXPECT_EQ(settings.seen, (std::vector<std::vector<int64_t>>{{other, 1, 0, 1, 8, 16}}));
  EXPECT_EQ(ratchetMoves.seen, (std::vector<std::vector<int64_t>>{{-1, 1}}));
  EXPECT_EQ(hybrid.seen, (std::vector<std::vector<int64_t>>{{2, -32768, 32767, 0x1234, 0x5678}}));
  EXPECT_EQ(buttons.seen, (std::vector<std::vector<int64_t>>{{0x0102}}));

  // Too short for their events: nothing.
  SendShortNotification(Ratchet::kId, 0, {0xFF});  // 3 bytes: still a movement
  SendShortNotification(Keys::kId, 1, {0xFF, 0xFE, 0x00});
  SendShortNotification(Spy::kId, 0, {0x01, 0x02, 0x03});
  SendMarker();
  // The ratchet notification still counts as a second movement, while the key and Spy
  // notifications add nothing.
  EXPECT_EQ(ratchetMoves.count(), 2u);
  EXPECT_EQ(raw.count(), 1u);
  EXPECT_EQ(buttons.count(), 1u);
}

TEST_F(CatalogueSimTest, SensorResolutionIsBroughtIntoItsRange) {
  Plug();
  auto dpi = Feature<Dpi>(Dpi::kId);
  ASSERT_NE(dpi, nullptr);
  // 50 is raised to the lowest resolution, 200. 20000 is capped at the highest, 12000. 1234 is set
  // unchanged. Each value is read back after it is set.
  for (const auto& [asked, set] :
       std::vector<std::pair<int, int>>{{50, 200}, {20000, 12000}, {1234, 1234}}) {
    ASSERT_TRUE(dpi->SetSensorDPIInRange(asked, 0));
    int now = 0;
    ASSERT_TRUE(dpi->GetSensorDPI(&now, 0));
    EXPECT_EQ(now, set) << asked;
  }
  // A sensor number that does not fit its byte is refused unsent.
  EXPECT_FALSE(dpi->SetSensorDPI(800, 300));
  EXPECT_EQ(devio::error_record().err, devio::Qrp20Error2);
}

}  // namespace
}  // namespace cattest
