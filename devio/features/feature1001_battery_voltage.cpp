/*
 * Exposes a battery feature through catalogue calls: Operation1 queries the device and decodes its
 * answer with info_of, Operation2 sends a bare command, and raise turns each incoming event into
 * an OnBatteryInfoChange report to subscribers.
 */
#include "devio/features/feature1001_battery_voltage.h"

namespace devio {
namespace {

// Maps the answer's first four numbers, in order, to voltage, flag7, flag3 and value; any nonzero
// number counts as a set flag, and the answer must carry all four.
IFeature1001BatteryVoltage::BatteryInfo info_of(const catalogue::Answer& a) {
  IFeature1001BatteryVoltage::BatteryInfo info;
  info.voltage = static_cast<uint16_t>(a.numbers[0]);
  info.flag7 = a.numbers[1] != 0;
  info.flag3 = a.numbers[2] != 0;
  info.value = static_cast<int>(a.numbers[3]);
  return info;
}

}  // namespace

Feature1001BatteryVoltage::Feature1001BatteryVoltage(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature1001BatteryVoltage::Operation1(BatteryInfo* info) {
  catalogue::Answer a;
  if (!Call(Op::Operation1, {}, &a)) return false;
  if (info) *info = info_of(a);
  return true;
}

bool Feature1001BatteryVoltage::Operation2() {
  return Call(Op::Operation2, {}, nullptr);
}

void Feature1001BatteryVoltage::raise(const catalogue::EventSpec&, unsigned,
                                      const catalogue::Answer& values) {
  const BatteryInfo info = info_of(values);
  Producer<Report>::produce([info](Report* s) { s->OnBatteryInfoChange(info); },
                            "IFeature1001BatteryVoltage::Report::OnBatteryInfoChange");
}

}  // namespace devio
