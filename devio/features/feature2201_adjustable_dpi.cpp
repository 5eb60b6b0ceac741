/*
 * Handles adjustable resolution sensors through catalogue calls plus three hooks: admit traces
 * requests, interpret decodes the resolution list from the answer's bytes into a value list and a
 * step, and composite implements the in-range setter by fetching that list and clamping. Both
 * setters send the sensor number before the resolution, whatever their parameter order.
 */
#include "devio/features/feature2201_adjustable_dpi.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

namespace {

constexpr int kStepMark = 0xE0;

}  // namespace

Feature2201AdjustableDPI::Feature2201AdjustableDPI(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature2201AdjustableDPI::admit(int op, Args& args) {
  // Missing arguments read as 0, so a trace never indexes past the argument list.
  auto arg = [&](size_t i) {
    return i < args.numbers.size() ? static_cast<int>(args.numbers[i]) : 0;
  };
  switch (op) {
    case Op::GetSensorCount:
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::GetSensorCount");
      break;
    case Op::GetSensorDPIList:
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::GetSensorDPIList (index=%d)", arg(0));
      break;
    case Op::GetSensorDPI:
    case Op::GetSensorDPI2:
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::GetSensorDPI (index=%d)", arg(0));
      break;
    case Op::SetSensorDPI:
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::SetSensorDPI (index=%d) (dpi=%d)",
                arg(0), arg(1));
      break;
    default:
      break;
  }
  return true;
}

// The list is 16-bit words after the sensor's number: a range mark (high byte 0xE0) gives
// the step, a 0 word ends the list.
bool Feature2201AdjustableDPI::interpret(int op, const Args& args, Answer& a) {
  if (op != Op::GetSensorDPIList) return true;
  // The answer's first number must match the requested sensor; a mismatch fails the call rather
  // than returning another sensor's list.
  if (a.numbers[0] != args.numbers[0]) {
    set_error(UnexpectedResponse, "answer for another sensor");
    return false;
  }
  int step = 0;
  const std::vector<Byte>& words = a.bytes;
  size_t at = 0;
  // For bytes 01 90 E0 32 0C 80 00 00 the loop adds 400, sets step 50, adds 3200 and stops at the
  // 0 word, giving list {400, 3200} and step 50.
  for (; at + 1 < words.size(); at += 2) {
    const int word = words[at] << 8 | words[at + 1];
    if (word == 0) break;
    if ((word >> 8) == kStepMark) {
      step = word & 0xFF;
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::GetSensorDPIList: step=%d", step);
    } else {
      a.list.push_back(word);
      DEVIO_LOG(log(), kLogDebug, "Feature2201AdjustableDPI::GetSensorDPIList: value=%d", word);
    }
  }
  // Only running out with one byte left lands here, since a 0 word stops earlier: with five bytes
  // the loop ends at 4. An empty byte list passes with no values and step 0.
  if (at + 1 == words.size()) {
    a.list.clear();
    set_error(UnexpectedResponse, "resolution list ends in half a word");
    return false;
  }
  // The step goes after the answer's sensor number, which is where GetSensorDPIList reads it.
  a.numbers.push_back(step);
  return true;
}

bool Feature2201AdjustableDPI::GetSensorCount(int* count) {
  Answer a;
  if (!Call(Op::GetSensorCount, {}, &a)) return false;
  put(count, a.numbers[0]);
  return true;
}

bool Feature2201AdjustableDPI::GetSensorDPIList(std::vector<uint16_t>* list, int* step,
                                                int sensor) {
  // Outputs are reset first, so a failed call leaves an empty list and step 0.
  if (list) list->clear();
  put(step, 0);
  Answer a;
  if (!Call(Op::GetSensorDPIList, Args{{sensor}, {}}, &a)) return false;
  if (list) list->assign(a.list.begin(), a.list.end());
  put(step, a.numbers[1]);
  return true;
}

bool Feature2201AdjustableDPI::GetSensorDPI(int* dpi, int sensor) {
  Answer a;
  if (!Call(Op::GetSensorDPI, Args{{sensor}, {}}, &a)) return false;
  put(dpi, a.numbers[0]);
  return true;
}

bool Feature2201AdjustableDPI::GetSensorDPI2(int* dpi, int sensor) {
  Answer a;
  if (!Call(Op::GetSensorDPI2, Args{{sensor}, {}}, &a)) return false;
  put(dpi, a.numbers[0]);
  return true;
}

bool Feature2201AdjustableDPI::SetSensorDPI(int dpi, int sensor) {
  return Call(Op::SetSensorDPI, Args{{sensor, dpi}, {}}, nullptr);
}

bool Feature2201AdjustableDPI::SetSensorDPIInRange(int dpi, int sensor) {
  return Call(Op::SetSensorDPIInRange, Args{{sensor, dpi}, {}}, nullptr);
}

bool Feature2201AdjustableDPI::composite(int op, const Args& args, Answer* answer) {
  if (op != Op::SetSensorDPIInRange || args.numbers.size() != 2) {
    return CatalogueFeature::composite(op, args, answer);
  }
  const int64_t sensor = args.numbers[0];
  int64_t dpi = args.numbers[1];
  Answer list;
  if (!Call(Op::GetSensorDPIList, Args{{sensor}, {}}, &list)) return false;
  if (list.list.empty()) {
    // Nothing to bring the value into: better not to set a resolution the sensor may lack.
    set_error(UnexpectedResponse, "the sensor lists no resolutions");
    return false;
  }
  // The first listed value is the floor and the last the ceiling: with {400, 3200}, 100 becomes
  // 400 and 5000 becomes 3200; values between are sent unchanged, not snapped to the step.
  dpi = std::max(dpi, list.list.front());
  dpi = std::min(dpi, list.list.back());
  return Call(Op::SetSensorDPI, Args{{sensor, dpi}, {}}, answer);
}

}  // namespace devio
