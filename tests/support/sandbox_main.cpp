// Runs the tests inside a private temporary home: registry hives, runtime folder (the
// device locks) and every XDG folder point there, never at the real user's files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char templ[] = "/tmp/arvex-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 2;
  const std::string root = templ;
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

  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
