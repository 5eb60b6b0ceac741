// The backend for real devices: hidraw.
#include "platform/hid.h"
#include "platform/src/hid_linux_backend.h"

namespace platform::hid {

std::shared_ptr<Backend> makeSystemBackend() {
  return linux_hid::makeLinuxHidBackend();
}

}  // namespace platform::hid
