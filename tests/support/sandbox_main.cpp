// Runs the tests inside a private temporary home: registry hives, runtime folder (the
// device locks) and every XDG folder point there, never at the real user's files. On
// Windows the same through the backends' test overrides: the registry under a private
// HKEY_CURRENT_USER subkey (removed at the end), a private prefix for named kernel objects,
// and private known folders and temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "temp_folder.h"

namespace {

#ifdef _WIN32
// A new folder of a random name below `base`, created by us (an existing one is never
// taken over).
std::filesystem::path makePrivateFolder(const std::filesystem::path& base, std::string& tag) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    tag = buf;
    const auto dir = base / ("arvex-test-" + tag);
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) return {};  // not a name clash: the base is unusable
  }
  return {};
}

std::wstring wide(const std::string& s) {
  std::wstring out(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Both copies of the environment: the process's (GetEnvironmentVariableW, which the
// backends read and child processes inherit) and the C runtime's (getenv).
void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

std::string toUtf8(const std::filesystem::path& path) {
  const std::wstring w = path.wstring();
  std::string out(w.size() * 4, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string getEnv(const char* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buf, 1024);
  if (n == 0 || n >= 1024) return {};
  std::string out(n * 4, '\0');
  const int m = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(m > 0 ? static_cast<size_t>(m) : 0);
  return out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // A test program started by a sandboxed test (to act as a second process) shares its
  // parent's sandbox: the same registry, objects and folders, left for the parent to remove.
  const bool inherited = !getEnv("ARVEX_TEST_SANDBOX").empty();
  std::filesystem::path rootPath;
  std::string registryRoot;
  if (!inherited) {
    std::string tag;
    rootPath = makePrivateFolder(std::filesystem::temp_directory_path(), tag);
    if (rootPath.empty()) return 2;
    registryRoot = "Software\\ArvexTests\\" + tag;
    const std::string root = toUtf8(rootPath);
    for (const char* sub : {"documents", "userdata", "commondata", "tmp"}) {
      std::filesystem::create_directories(rootPath / sub);
    }
    setEnv("ARVEX_TEST_SANDBOX", root);
    setEnv("ARVEX_REGISTRY_ROOT", registryRoot);
    setEnv("ARVEX_OBJECT_PREFIX", "arvex-test-" + tag + "-");
    setEnv("ARVEX_DOCUMENTS_DIR", root + "\\documents");
    setEnv("ARVEX_USER_DATA_DIR", root + "\\userdata");
    setEnv("ARVEX_COMMON_DATA_DIR", root + "\\commondata");
    setEnv("TMP", root + "\\tmp");
    setEnv("TEMP", root + "\\tmp");
    SetEnvironmentVariableW(L"ARVEX_DEBUG_OUTPUT", nullptr);
    _wputenv_s(L"ARVEX_DEBUG_OUTPUT", L"");
  }
#else
  char templ[] = "/tmp/arvex-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 2;
  const std::string root = templ;
  const std::filesystem::path rootPath = root;
  for (const char* sub : {"registry", "runtime", "home", "config", "data", "cache", "tmp"}) {
    std::filesystem::create_directories(root + "/" + sub);
  }
  std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);
  setenv("ARVEX_REGISTRY_DIR", (root + "/registry").c_str(), 1);
  setenv("ARVEX_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("XDG_DOCUMENTS_DIR", (root + "/home").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  unsetenv("ARVEX_DEBUG_OUTPUT");
  // Nothing a test starts reaches the machine's own message bus (its Bluetooth stack).
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-system-bus").c_str(), 1);
#endif

  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef _WIN32
  if (inherited) return result;
  RegDeleteTreeW(HKEY_CURRENT_USER, wide(registryRoot).c_str());
  // The parent key too, once no other test process has a sandbox in it.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\ArvexTests");
#endif
  arvex_test::removeTree(rootPath);
  return result;
}
