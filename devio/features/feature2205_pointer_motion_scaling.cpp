/*
 * Reads and sets a pointer scaling value through two catalogue calls, with interpret tracing each.
 */
#include "devio/features/feature2205_pointer_motion_scaling.h"

namespace devio {

Feature2205PointerMotionScaling::Feature2205PointerMotionScaling(Byte index,
                                                                 std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature2205PointerMotionScaling::GetPointerScalingValue(int* value) {
  catalogue::Answer a;
  if (!Call(Op::GetPointerScalingValue, {}, &a)) return false;
  put(value, a.numbers[0]);
  return true;
}

bool Feature2205PointerMotionScaling::SetPointerScalingValue(int value) {
  return Call(Op::SetPointerScalingValue, catalogue::Args{{value}, {}}, nullptr);
}

bool Feature2205PointerMotionScaling::interpret(int op, const catalogue::Args&,
                                                catalogue::Answer& a) {
  // The first answer number is read for every op before the op is checked, so the answer must
  // carry at least one number; Get traces at info level and Set at debug.
  const int value = static_cast<int>(a.numbers[0]);
  if (op == Op::GetPointerScalingValue) {
    DEVIO_LOG(log(), kLogInfo,
              "Feature2205PointerMotionScaling::GetPointerScalingValue( *currentScalingValue = "
              "%d, )",
              value);
  } else if (op == Op::SetPointerScalingValue) {
    DEVIO_LOG(log(), kLogDebug,
              "Feature2205PointerMotionScaling::SetPointerScalingValue(currentScalingValue = %d)",
              value);
  }
  // interpret never alters the answer and always reports success.
  return true;
}

}  // namespace devio
