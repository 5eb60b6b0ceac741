// Time-outs of the sync module in the form the kernel's waits take.
#pragma once

#include <windows.h>

#include <chrono>

namespace platform::win32 {

// kInfinite (any negative time-out) waits without limit; longer waits than the kernel
// takes are cut to its longest finite one.
inline DWORD waitMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return INFINITE;
  if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

}  // namespace platform::win32
