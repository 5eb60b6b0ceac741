/*
 * Implements hybrid tracking on the catalogue base. Each accessor is one catalogue call, and
 * interpret checks the answers of the two getters once they arrive. raise turns the two named
 * device events into Report callbacks, which it hands on through the Producer base.
 */
#include "devio/features/feature2400_hybrid_tracking.h"

#include <algorithm>

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature2400HybridTracking::Feature2400HybridTracking(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature2400HybridTracking::IsHybridEngineEnabled(bool* enabled) {
  Answer a;
  if (!Call(Op::IsHybridEngineEnabled, {}, &a)) return false;
  // Only exactly 1 counts as enabled; any other value reads as disabled.
  put(enabled, a.numbers[0] == 1);
  return true;
}

bool Feature2400HybridTracking::EnableHybridEngine(bool on) {
  return Call(Op::EnableHybridEngine, Args{{on ? 1 : 0}, {}}, nullptr);
}

bool Feature2400HybridTracking::GetHybridReportingMode(int* mode) {
  Answer a;
  if (!Call(Op::GetHybridReportingMode, {}, &a)) return false;
  put(mode, a.numbers[0]);
  return true;
}

bool Feature2400HybridTracking::SetHybridReportingMode(int mode) {
  return Call(Op::SetHybridReportingMode, Args{{mode}, {}}, nullptr);
}

// The engine flag is only traced. A reporting mode outside kModes is refused as an unexpected
// response: the error is recorded before false is returned.
bool Feature2400HybridTracking::interpret(int op, const Args&, Answer& a) {
  if (op == Op::IsHybridEngineEnabled) {
    DEVIO_LOG(log(), kLogDebug, "Feature2400HybridTracking::IsHybridEngineEnabled returned %d",
              a.numbers[0] == 1 ? 1 : 0);
  } else if (op == Op::GetHybridReportingMode) {
    const int mode = static_cast<int>(a.numbers[0]);
    DEVIO_LOG(log(), kLogDebug, "Feature2400HybridTracking::GetHybridReportingMode returned %d",
              mode);
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
      DEVIO_LOG(log(), kLogDebug, "Feature2400HybridTracking::GetHybridReportingMode UnknownMode");
      set_error(UnexpectedResponse, "unknown reporting mode");
      return false;
    }
  }
  return true;
}

void Feature2400HybridTracking::raise(const catalogue::EventSpec& event, unsigned,
                                      const Answer& v) {
  // The event's numbers are laid out as follows: index 0 is the state, 1 to 4 are four signed
  // 16-bit values, and 5 to 7 are three unsigned 16-bit values.
  if (event.handler == "onHybridStateChange") {
    State state;
    state.state = static_cast<int>(v.numbers[0]);
    // The casts keep only the low 16 bits, so a number of 65535 in slot 1 becomes -1.
    for (int i = 0; i < 4; ++i) state.signedValues[i] = static_cast<int16_t>(v.numbers[1 + i]);
    for (int i = 0; i < 3; ++i) state.values[i] = static_cast<uint16_t>(v.numbers[5 + i]);
    // The state is captured by value, so each report holds its own copy after raise returns.
    Producer<Report>::produce([state](Report* s) { s->onHybridStateChange(state); },
                              "IFeature2400HybridTracking::Report::onHybridStateChange");
  } else if (event.handler == "onHybridRawData") {
    const std::vector<Byte> data = v.bytes;
    Producer<Report>::produce([data](Report* s) { s->onHybridRawData(data); },
                              "IFeature2400HybridTracking::Report::onHybridRawData");
  }
}

}  // namespace devio
