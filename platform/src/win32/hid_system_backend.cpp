// The backend for real devices on Windows: none yet, so callers take their "HID library
// missing" path; the simulated backend serves --simulate and the tests.
#include "platform/hid.h"

namespace platform::hid {

std::shared_ptr<Backend> makeSystemBackend() {
  return makeNoBackend();
}

}  // namespace platform::hid
