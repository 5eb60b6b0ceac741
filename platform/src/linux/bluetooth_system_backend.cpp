// The Bluetooth backend on Linux: BlueZ on the system bus.
#include "platform/bluetooth.h"

namespace platform::bluetooth {

std::shared_ptr<Backend> makeSystemBackend() {
  return makeBluezBackend();
}

}  // namespace platform::bluetooth
