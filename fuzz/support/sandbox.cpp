/*
 * Makes one temporary folder per process on the first call to enterSandbox, creates its config,
 * data, cache, runtime, registry, home and tmp subfolders, and points HOME, the XDG variables,
 * ARVEX_REGISTRY_DIR, ARVEX_RUNTIME_DIR and TMPDIR at them. Later calls return the same path, and
 * sandboxFolder adds named folders under it.
 */
#include "fuzz/support/sandbox.h"

#include <cstdlib>
#include <filesystem>

namespace arvex_fuzz {
namespace {

std::string g_home;

}  // namespace

const std::string& enterSandbox() {
  // A second call returns here, so the variables are set and the exit cleanup is registered only
  // once.
  if (!g_home.empty()) return g_home;
  char tmpl[] = "/tmp/arvex-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_home = tmpl;
  namespace fs = std::filesystem;
  for (const char* sub : {"/config", "/data", "/cache", "/runtime", "/registry", "/home", "/tmp"}) {
    fs::create_directories(g_home + sub);
  }
  // The runtime folder is made readable only by its owner, mode 0700.
  fs::permissions(g_home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", (g_home + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_home + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_home + "/runtime").c_str(), 1);
  setenv("ARVEX_REGISTRY_DIR", (g_home + "/registry").c_str(), 1);
  setenv("ARVEX_RUNTIME_DIR", (g_home + "/runtime").c_str(), 1);
  setenv("XDG_DOCUMENTS_DIR", (g_home + "/home").c_str(), 1);
  setenv("TMPDIR", (g_home + "/tmp").c_str(), 1);
  unsetenv("ARVEX_DEBUG_OUTPUT");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  });
  return g_home;
}

std::string sandboxFolder(const std::string& name) {
  std::string path = enterSandbox() + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace arvex_fuzz
