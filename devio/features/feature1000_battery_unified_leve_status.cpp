/*
 * Reads battery level and capability through catalogue calls and forwards battery events to Report
 * subscribers. The getters copy answer numbers to their outputs in a fixed order, and interpret()
 * logs each answer. raise() turns an event's first three numbers into an onBatteryLevelStatus
 * call.
 */
#include "devio/features/feature1000_battery_unified_leve_status.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature1000BatteryUnifiedLeveStatus::Feature1000BatteryUnifiedLeveStatus(
    Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

// Answer numbers 0 to 2 are the discharge level, the next level and the status, the same order
// raise() reads from events.
bool Feature1000BatteryUnifiedLeveStatus::GetBatteryLevelStatus(int* dischargeLevel,
                                                                int* dischargeNextLevel,
                                                                int* status) {
  Answer a;
  if (!Call(Op::GetBatteryLevelStatus, {}, &a)) return false;
  put(dischargeLevel, a.numbers[0]);
  put(dischargeNextLevel, a.numbers[1]);
  put(status, a.numbers[2]);
  return true;
}

// The four answer numbers are, in order, the level count, the flags, the nominal battery life and
// the critical level.
bool Feature1000BatteryUnifiedLeveStatus::GetBatteryCapability(int* numberOfLevels, int* flags,
                                                               int* nominalBatteryLife,
                                                               int* criticalLevel) {
  Answer a;
  if (!Call(Op::GetBatteryCapability, {}, &a)) return false;
  put(numberOfLevels, a.numbers[0]);
  put(flags, a.numbers[1]);
  put(nominalBatteryLife, a.numbers[2]);
  put(criticalLevel, a.numbers[3]);
  return true;
}

// This only logs; it returns true for every op, so no answer is rejected here.
bool Feature1000BatteryUnifiedLeveStatus::interpret(int op, const Args&, Answer& a) {
  auto n = [&](size_t i) { return static_cast<int>(a.numbers[i]); };
  if (op == Op::GetBatteryLevelStatus) {
    DEVIO_LOG(log(), kLogInfo,
              "Feature1000BatteryUnifiedLeveStatus::GetBatteryLevelStatus(*BatteryDischargeLevel = "
              "%d, *BatteryDischargeNextLevel = %d, *BatteryStatus = %d)",
              n(0), n(1), n(2));
  } else if (op == Op::GetBatteryCapability) {
    DEVIO_LOG(log(), kLogInfo,
              "Feature1000BatteryUnifiedLeveStatus::GetBatteryCapability(*NumberOfLevels = %d, "
              "*Flags = %d, *NominalBatteryLife = %d, *BatteryCriticalLevel = %d)",
              n(0), n(1), n(2), n(3));
  }
  return true;
}

// The event spec and software id are ignored. The three values are captured by copy, so
// subscribers called later still get them.
void Feature1000BatteryUnifiedLeveStatus::raise(const catalogue::EventSpec&, unsigned,
                                                const Answer& v) {
  const int level = static_cast<int>(v.numbers[0]);
  const int next = static_cast<int>(v.numbers[1]);
  const int status = static_cast<int>(v.numbers[2]);
  Producer<Report>::produce([=](Report* s) { s->onBatteryLevelStatus(level, next, status); },
                            "IFeature1000BatteryUnifiedLevelStatus::Report::onBatteryLevelStatus");
}

}  // namespace devio
