// Helpers of the Windows tests of the platform layer: the environment (both copies, as the
// sandbox main sets it), a private folder per test, and this test program started again as
// a second process that runs one test of its own.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/src/win32/env.h"
#include "platform/src/win32/wide.h"

namespace arvex_win32_test {

using platform::win32::toUtf8;
using platform::win32::toWide;

inline void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str());
  _wputenv_s(toWide(name).c_str(), toWide(value).c_str());
}

inline void unsetEnv(const char* name) {
  SetEnvironmentVariableW(toWide(name).c_str(), nullptr);
  _wputenv_s(toWide(name).c_str(), L"");
}

inline std::string envValue(const char* name) {
  return platform::win32::envValue(name).value_or("");
}

// A new folder below the sandbox's temporary folder, removed by the caller.
inline std::filesystem::path makeTestFolder(const std::string& label) {
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned i = GetTickCount();; ++i) {
    auto dir = base / toWide(label + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(i));
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

inline std::string utf8(const std::filesystem::path& p) {
  return toUtf8(p.wstring());
}

inline std::string selfPath() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return toUtf8(std::wstring_view(buf, n));
}

// Starts this test program for the one disabled test `test` ("Suite.DISABLED_Name"),
// with `role` in $ARVEX_TEST_ROLE (a child test does nothing without it). The child inherits
// the sandbox, so it sees the same registry, named objects and folders.
// `extra` arguments follow the test program's own.
inline std::optional<pid_t> startChild(const std::string& test, const std::string& role,
                                       const std::vector<std::string>& extra = {}) {
  setEnv("ARVEX_TEST_ROLE", role);
  std::vector<std::string> args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test,
                                   "--gtest_brief=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto pid = platform::process::start(selfPath(), args);
  unsetEnv("ARVEX_TEST_ROLE");
  return pid;
}

}  // namespace arvex_win32_test

#endif  // _WIN32
