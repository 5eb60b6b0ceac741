/*
 * Reads and writes a hidden-features switch through two catalogue calls, with interpret adding a
 * trace when the switch is set.
 */
#include "devio/features/feature1e00_enable_hidden_features.h"

namespace devio {

Feature1E00EnableHiddenFeatures::Feature1E00EnableHiddenFeatures(Byte index,
                                                                 std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature1E00EnableHiddenFeatures::GetEnableHiddenFeatures(bool* enabled) {
  catalogue::Answer a;
  if (!Call(Op::GetEnableHiddenFeatures, {}, &a)) return false;
  // Enabled means exactly 1; any other number, such as 2, reads as disabled.
  put(enabled, a.numbers[0] == 1);
  return true;
}

bool Feature1E00EnableHiddenFeatures::SetEnableHiddenFeatures(bool on) {
  return Call(Op::SetEnableHiddenFeatures, catalogue::Args{{on ? 1 : 0}, {}}, nullptr);
}

bool Feature1E00EnableHiddenFeatures::interpret(int op, const catalogue::Args& args,
                                                catalogue::Answer&) {
  if (op == Op::SetEnableHiddenFeatures) {
    // The trace reads the sent argument, not the answer; the answer is left untouched and
    // interpret always returns true.
    DEVIO_LOG(log(), kLogDebug, "Hidden Features have been %s",
              args.numbers[0] != 0 ? "enabled" : "disabled");
  }
  return true;
}

}  // namespace devio
