// Setting a test's environment on both systems. On Windows a variable lives twice, in the
// process (what the backends read and child processes inherit) and in the C runtime
// (getenv): both are set.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <stdlib.h>
#endif

namespace arvex_test {

#ifdef _WIN32
inline std::wstring wideText(const std::string& utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
#endif

inline void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  const std::wstring wideName = wideText(name);
  const std::wstring wideValue = wideText(value);
  SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
  _wputenv_s(wideName.c_str(), wideValue.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const char* name) {
#ifdef _WIN32
  const std::wstring wideName = wideText(name);
  SetEnvironmentVariableW(wideName.c_str(), nullptr);
  _wputenv_s(wideName.c_str(), L"");  // an empty value removes it from the runtime's copy
#else
  ::unsetenv(name);
#endif
}

}  // namespace arvex_test
