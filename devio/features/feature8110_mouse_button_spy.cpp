/*
 * Implements the mouse button spy feature on the catalogue base. It has five catalogue calls with
 * no checks of their own, an admit that pads Operation5's bytes to 16, and a raise that turns each
 * device event into one onButtonReport callback.
 */
#include "devio/features/feature8110_mouse_button_spy.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature8110MouseButtonSpy::Feature8110MouseButtonSpy(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature8110MouseButtonSpy::Operation1(int* value) {
  Answer a;
  if (!Call(Op::Operation1, {}, value != nullptr ? &a : nullptr)) return false;
  put(value, a.numbers[0]);
  return true;
}

bool Feature8110MouseButtonSpy::Operation2() {
  return Call(Op::Operation2, {}, nullptr);
}

bool Feature8110MouseButtonSpy::Operation3() {
  return Call(Op::Operation3, {}, nullptr);
}

bool Feature8110MouseButtonSpy::Operation4(std::vector<Byte>* bytes) {
  Answer a;
  if (!Call(Op::Operation4, {}, &a)) return false;
  // The answer's bytes are moved out rather than copied.
  if (bytes) *bytes = std::move(a.bytes);
  return true;
}

bool Feature8110MouseButtonSpy::Operation5(const std::vector<Byte>& bytes) {
  return Call(Op::Operation5, Args{{}, bytes}, nullptr);
}

// Operation 5 always sends 16 bytes: the caller's, then each further position's number.
bool Feature8110MouseButtonSpy::admit(int op, Args& args) {
  constexpr size_t kLength = 16;
  // Inputs of 16 bytes or more are left as they are; nothing is cut.
  if (op != Op::Operation5 || args.bytes.size() >= kLength) return true;
  // Each added byte equals its own position, so 13 caller bytes get 13, 14 and 15 appended.
  for (size_t i = args.bytes.size(); i < kLength; ++i) args.bytes.push_back(static_cast<Byte>(i));
  return true;
}

void Feature8110MouseButtonSpy::raise(const catalogue::EventSpec&, unsigned, const Answer& v) {
  // Only the first number is used, kept to its low 16 bits.
  const auto buttons = static_cast<uint16_t>(v.numbers[0]);
  Producer<Report>::produce([buttons](Report* s) { s->onButtonReport(buttons); },
                            "IFeature8110MouseButtonSpy::Report::onButtonReport");
}

}  // namespace devio
