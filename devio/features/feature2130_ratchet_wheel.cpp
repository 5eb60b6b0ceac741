/*
 * Reads and sets a wheel mode through two catalogue calls, traces both in interpret, and turns
 * every event into a wheel-movement report.
 */
#include "devio/features/feature2130_ratchet_wheel.h"

namespace devio {

Feature2130RatchetWheel::Feature2130RatchetWheel(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature2130RatchetWheel::GetWheelMode(int* divert) {
  catalogue::Answer a;
  if (!Call(Op::GetWheelMode, {}, &a)) return false;
  put(divert, a.numbers[0]);
  return true;
}

bool Feature2130RatchetWheel::SetWheelMode(int divert) {
  return Call(Op::SetWheelMode, catalogue::Args{{divert}, {}}, nullptr);
}

bool Feature2130RatchetWheel::interpret(int op, const catalogue::Args&, catalogue::Answer& a) {
  if (op == Op::GetWheelMode) {
    // Both traces read the answer's first number; interpret changes nothing and always returns
    // true.
    DEVIO_LOG(log(), kLogInfo, "Feature2130RatchetWheel::GetWheelMode(*divert  = %d, )",
              static_cast<int>(a.numbers[0]));
  } else if (op == Op::SetWheelMode) {
    DEVIO_LOG(log(), kLogDebug, "Feature2130RatchetWheel::SetWheelMode(divert = %d)",
              static_cast<int>(a.numbers[0]));
  }
  return true;
}

void Feature2130RatchetWheel::raise(const catalogue::EventSpec&, unsigned,
                                    const catalogue::Answer& v) {
  // raise ignores the event's handler and swid; the two deltas are the low 8 bits read as signed,
  // so 0xFF becomes -1 and 0x80 becomes -128.
  const auto d1 = static_cast<int8_t>(v.numbers[0]);
  const auto d2 = static_cast<int8_t>(v.numbers[1]);
  Producer<Report>::produce([=](Report* s) { s->onWheelMovement(d1, d2); },
                            "IFeature2130RatchetWheel::Report::onWheelMovement");
}

}  // namespace devio
