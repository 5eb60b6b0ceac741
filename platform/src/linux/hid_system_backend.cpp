// The backend for real devices: hidraw.
#include "platform/hid.h"
#include "platform/hid_linux.h"

namespace platform::hid {

std::shared_ptr<Backend> makeSystemBackend() {
  return linux_hid::makeLinuxHidBackend();
}

}  // namespace platform::hid
