// Known folders after the XDG base-directory and user-dirs rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.h"

namespace platform::fs {
namespace {

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::optional<std::string> homeDir() {
  if (const char* home = envValue("HOME")) return std::string(home);
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::string> xdgBase(const char* var, const char* fallbackBelowHome) {
  if (const char* v = envValue(var); v && v[0] == '/') return std::string(v);
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/" + fallbackBelowHome;
}

// Creates the folder and its missing parents; new folders are private to the user.
bool makeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a shell-quoted "$HOME/…" or absolute path.
std::optional<std::string> documentsFromUserDirs(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    static const std::string kKey = "XDG_DOCUMENTS_DIR=";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string raw = line.substr(start + kKey.size());
    if (raw.size() < 2 || raw.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    const bool belowHome = value == "$HOME" || value.rfind("$HOME/", 0) == 0;
    if (!belowHome && (value.empty() || value[0] != '/')) {
      continue;  // only absolute and $HOME-relative paths are allowed
    }
    // Dots are resolved here. A $HOME-relative folder must stay below the home folder:
    // "$HOME/../.." would lead a program that runs for this user (root with the user's
    // environment, say) elsewhere, and is ignored like a relative path.
    if (belowHome) {
      std::string rest = value.substr(5);
      rest.erase(0, rest.find_first_not_of('/'));
      const std::filesystem::path normal = std::filesystem::path(rest).lexically_normal();
      if (!normal.empty() && *normal.begin() == "..") continue;
      value = home + "/" + normal.string();
    } else {
      value = std::filesystem::path(value).lexically_normal().string();
    }
    while (value.size() > 1 && (value.back() == '/' || value.ends_with("/."))) {
      value.pop_back();
    }
    found = value;  // the last assignment wins, as when the file is sourced
  }
  return found;
}

}  // namespace

std::optional<std::string> documentsDir() {
  auto home = homeDir();
  if (!home) return std::nullopt;
  auto config = xdgBase("XDG_CONFIG_HOME", ".config");
  if (config) {
    if (auto docs = documentsFromUserDirs(*config + "/user-dirs.dirs", *home)) return docs;
  }
  return *home + "/Documents";
}

std::string tempDir() {
  std::string dir = envValue("TMPDIR") ? envValue("TMPDIR") : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::optional<std::string> userDataDir() {
  auto base = xdgBase("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  std::string dir = *base + "/arvex";
  if (!makeDirs(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> commonDataDir() {
  if (const char* own = envValue("ARVEX_COMMON_DATA_DIR")) {
    if (!makeDirs(own)) return std::nullopt;
    return std::string(own);
  }
  static const char kMachineWide[] = "/var/lib/arvex";
  struct stat st;
  if (::stat(kMachineWide, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(kMachineWide, W_OK | X_OK) == 0) {
    return std::string(kMachineWide);
  }
  return userDataDir();
}

}  // namespace platform::fs
