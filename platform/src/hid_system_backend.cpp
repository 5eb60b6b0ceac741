// The backend for real devices. The hidraw backend takes this place when it is built in;
// until then real machines get the no-backend stand-in.
#include "platform/hid.h"

namespace platform::hid {

std::shared_ptr<Backend> makeSystemBackend() {
  return makeNoBackend();
}

}  // namespace platform::hid
