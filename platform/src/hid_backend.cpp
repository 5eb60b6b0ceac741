// Which HID backend the process uses, and the error texts.
#include <algorithm>
#include <mutex>

#include "platform/hid.h"

namespace platform::hid {
namespace {

// Guards both backend pointers: backend() and installBackend both take it, so a lookup never sees
// a half-made switch.
std::mutex g_mutex;
// Set by installBackend; whenever it is non-null it is preferred over the system backend.
std::shared_ptr<Backend> g_installed;
// Created by the first backend() call that finds nothing installed, then kept and reused from then
// on.
std::shared_ptr<Backend> g_system;

// Report ids named by one report kind's value and button caps, sorted and each listed once; ids 3,
// 1, 3 give {1, 3}.
std::vector<uint8_t> distinctIds(const std::vector<ValueCap>& values,
                                 const std::vector<ButtonCap>& buttons) {
  std::vector<uint8_t> ids;
  for (const auto& v : values) ids.push_back(v.reportId);
  for (const auto& b : buttons) ids.push_back(b.reportId);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::vector<uint8_t> Caps::inputReportIds() const {
  return distinctIds(inputValueCaps, inputButtonCaps);
}
std::vector<uint8_t> Caps::outputReportIds() const {
  return distinctIds(outputValueCaps, outputButtonCaps);
}
std::vector<uint8_t> Caps::featureReportIds() const {
  return distinctIds(featureValueCaps, featureButtonCaps);
}

const char* errorText(uint32_t error) {
  switch (error) {
    case kErrorSuccess:
      return "success";
    case kErrorFileNotFound:
      return "file not found";
    case kErrorAccessDenied:
      return "access denied";
    case kErrorInvalidHandle:
      return "invalid handle";
    case kErrorNotEnoughMemory:
      return "not enough memory";
    case kErrorGenFailure:
      return "device not functioning";
    case kErrorSharingViolation:
      return "sharing violation";
    case kErrorInvalidParameter:
      return "invalid parameter";
    case kErrorSemTimeout:
      return "semaphore time-out";
    case kErrorInsufficientBuffer:
      return "insufficient buffer";
    case kErrorModNotFound:
      return "HID library missing";
    case kErrorNoMoreItems:
      return "no more items";
    case kErrorOperationAborted:
      return "operation aborted";
    case kErrorIoPending:
      return "I/O pending";
    case kErrorDeviceNotConnected:
      return "device not connected";
    case kErrorTimeout:
      return "time-out";
    // Any number without a case above reads as "unknown error".
    default:
      return "unknown error";
  }
}

std::shared_ptr<Backend> backend() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An installed backend wins even when the system one was already made; installing nullptr falls
  // back to that system backend.
  if (g_installed) return g_installed;
  if (!g_system) g_system = makeSystemBackend();
  // Callers get a shared_ptr, so a backend replaced by installBackend lives on for those still
  // holding it.
  return g_system;
}

void installBackend(std::shared_ptr<Backend> b) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installed = std::move(b);
}

}  // namespace platform::hid
