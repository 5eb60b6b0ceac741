// The receiver update engine is process-wide and starts once, as in the tool, where each run
// is a process of its own. A test that runs the tool's receiver driver gives it a fresh
// engine over the HID backend of the moment, as the next process would have.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "platform/hid.h"

namespace app_test {

inline void FreshReceiverEngine(std::shared_ptr<platform::hid::Backend> backend = nullptr,
                                engine::Timing timing = {}) {
  engine::Engine::ResetProcessForTesting({std::move(backend), timing});
}

}  // namespace app_test
