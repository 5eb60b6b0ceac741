// Environment variables for the Windows backends, read from the process environment block
// (GetEnvironmentVariableW) rather than the C runtime's copy, which does not see what
// SetEnvironmentVariableW changed after start-up.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/src/win32/wide.h"

namespace platform::win32 {

// The variable's value in UTF-8; std::nullopt when it is unset or empty.
inline std::optional<std::string> envValue(const char* name) {
  const std::wstring wname = toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return toUtf8(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

}  // namespace platform::win32
