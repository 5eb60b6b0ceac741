// The receiver's configuration and fault knobs in one textual form, a comma-separated list
// such as "old-receiver,busy=3,no-paired-mouse", so that a command line can pass them on
// without knowing them. The knobs are listed in sim/receiver/README.md.
#pragma once

#include <string>
#include <string_view>

#include "sim/receiver/receiver_config.h"

namespace sim {

struct ReceiverSetup {
  ReceiverConfig config;
  ReceiverFaults faults;
};

enum class KnobResult { Applied, Unknown, BadValue };

// Applies one knob ("name" or "name=value"). Unknown names leave `setup` alone, so that a
// caller holding knobs of several devices can try each device's knobs in turn.
KnobResult applyReceiverKnob(std::string_view knob, ReceiverSetup& setup);

// Applies every knob of a comma-separated list (blanks around items ignored, empty items
// skipped). False at the first unknown or malformed knob, with a message in `error`.
bool parseReceiverKnobs(std::string_view text, ReceiverSetup& setup, std::string* error = nullptr);

}  // namespace sim
