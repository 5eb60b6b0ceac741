// The Bluetooth backend on Windows: none yet (the simulated backend still serves tests).
#include "platform/bluetooth.h"

namespace platform::bluetooth {

std::shared_ptr<Backend> makeSystemBackend() {
  return makeNoBackend();
}

}  // namespace platform::bluetooth
