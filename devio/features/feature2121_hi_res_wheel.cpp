/*
 * Maps a high-resolution wheel feature onto catalogue calls: each getter copies answer numbers to
 * its outputs by position, the setters Operation4 and Operation5 send their arguments in order and
 * read back the values the answer carries, and raise turns three named events into reports for
 * three separate subscriber kinds.
 */
#include "devio/features/feature2121_hi_res_wheel.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature2121HiResWheel::Feature2121HiResWheel(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature2121HiResWheel::Operation1(int* value, bool* flag0, bool* flag1, bool* flag2,
                                       bool* flag3) {
  Answer a;
  if (!Call(Op::Operation1, {}, &a)) return false;
  // Answer positions are fixed: number 0 is the value and numbers 1 to 4 the four flags, so the
  // answer must carry five numbers.
  put(value, a.numbers[0]);
  put(flag0, a.numbers[1]);
  put(flag1, a.numbers[2]);
  put(flag2, a.numbers[3]);
  put(flag3, a.numbers[4]);
  return true;
}

bool Feature2121HiResWheel::Operation2(bool* flag0, bool* flag1, bool* flag2, int* value1) {
  Answer a;
  if (!Call(Op::Operation2, {}, &a)) return false;
  put(flag0, a.numbers[0]);
  put(flag1, a.numbers[1]);
  put(flag2, a.numbers[2]);
  put(value1, a.numbers[3]);
  return true;
}

bool Feature2121HiResWheel::Operation3(bool* flag0, bool* flag1, bool* flag2, int* value1,
                                       int* value2) {
  Answer a;
  if (!Call(Op::Operation3, {}, &a)) return false;
  put(flag0, a.numbers[0]);
  put(flag1, a.numbers[1]);
  put(flag2, a.numbers[2]);
  put(value1, a.numbers[3]);
  put(value2, a.numbers[4]);
  return true;
}

bool Feature2121HiResWheel::Operation4(bool flag0, bool flag1, int value1, int value2,
                                       bool* outFlag0, bool* outFlag1, int* outValue1,
                                       int* outValue2) {
  Answer a;
  // The booleans become 0 or 1 numbers ahead of the two values; the outputs are read back in the
  // same order as the inputs.
  if (!Call(Op::Operation4, Args{{flag0, flag1, value1, value2}, {}}, &a)) return false;
  put(outFlag0, a.numbers[0]);
  put(outFlag1, a.numbers[1]);
  put(outValue1, a.numbers[2]);
  put(outValue2, a.numbers[3]);
  return true;
}

bool Feature2121HiResWheel::Operation5(bool flag0, bool flag1, bool flag2, int value1, int value2,
                                       bool* outFlag0, bool* outFlag1, bool* outFlag2,
                                       int* outValue1, int* outValue2) {
  Answer a;
  // Same pattern as Operation4 with a third flag, giving five numbers each way.
  if (!Call(Op::Operation5, Args{{flag0, flag1, flag2, value1, value2}, {}}, &a)) return false;
  put(outFlag0, a.numbers[0]);
  put(outFlag1, a.numbers[1]);
  put(outFlag2, a.numbers[2]);
  put(outValue1, a.numbers[3]);
  put(outValue2, a.numbers[4]);
  return true;
}

bool Feature2121HiResWheel::Operation6(bool* flag) {
  Answer a;
  if (!Call(Op::Operation6, {}, &a)) return false;
  put(flag, a.numbers[0]);
  return true;
}

void Feature2121HiResWheel::raise(const catalogue::EventSpec& event, unsigned swid,
                                  const Answer& v) {
  // Handlers are matched by exact name; an event with any other handler produces nothing.
  if (event.handler == "onWheelMovement") {
    const int value = static_cast<int>(v.numbers[0]);
    const bool flag = v.numbers[1] != 0;
    // The two deltas are the low 16 bits read as signed, so 0xFFFE becomes -2; any nonzero second
    // number sets the flag.
    const auto d1 = static_cast<int16_t>(v.numbers[2]);
    const auto d2 = static_cast<int16_t>(v.numbers[3]);
    Producer<Report>::produce([=](Report* s) { s->onWheelMovement(value, flag, d1, d2); },
                              "IFeature2121HiResWheel::Report::onWheelMovement");
  } else if (event.handler == "onRatchetSwitch") {
    const bool state = v.numbers[0] != 0;
    Producer<RatchetSwitch>::produce([=](RatchetSwitch* s) { s->onRatchetSwitch(state); },
                                     "IFeature2121HiResWheel::RatchetSwitch::onRatchetSwitch");
  } else if (event.handler == "onSettingChange") {
    const bool f0 = v.numbers[0] != 0, f1 = v.numbers[1] != 0, f2 = v.numbers[2] != 0;
    const int v1 = static_cast<int>(v.numbers[3]), v2 = static_cast<int>(v.numbers[4]);
    // Only this report carries swid, passing on the software id the event came with.
    Producer<SettingChange>::produce(
        [=](SettingChange* s) { s->onSettingChange(swid, f0, f1, f2, v1, v2); },
        "IFeature2121HiResWheel::SettingChange::onSettingChange");
  }
}

}  // namespace devio
