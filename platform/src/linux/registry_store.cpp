// Where hive files live and how they are replaced: a writer holds an exclusive flock on a lock
// file beside the hive (the hive itself is replaced, so it cannot carry the lock), re-reads the
// hive, writes the new text to a temp file in the same folder, syncs it and renames it over
// the hive. A writer killed at any point leaves the previous hive whole.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/src/linux/registry_store.h"

namespace platform::registry {
namespace {

thread_local std::string lastErrorText;

// The user's hive is private; the machine's is readable by everyone, like the settings it holds.
mode_t fileMode(Hive hive) {
  return hive == Hive::LocalMachine ? 0644 : 0600;
}
mode_t folderMode(Hive hive) {
  const char* dir = std::getenv("ARVEX_REGISTRY_DIR");
  if (dir != nullptr && *dir != '\0') return 0700;
  return hive == Hive::LocalMachine ? 0755 : 0700;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status errnoStatus(int err) {
  return (err == EACCES || err == EPERM || err == EROFS) ? kAccessDenied : kIoError;
}

Status failErrno(const std::string& what, const std::string& path) {
  int err = errno;
  return detail::fail(errnoStatus(err), what + " " + path + ": " + std::strerror(err));
}

// Creates the folder and its missing parents, new ones with `mode`.
Status makeFolder(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kSuccess;
    return detail::fail(kIoError, "not a folder: " + dir);
  }
  std::string parent = folderOf(dir);
  if (parent != dir) {
    if (Status s = makeFolder(parent, mode); s != kSuccess) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return failErrno("cannot create", dir);
  return kSuccess;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status readWhole(const std::string& path, std::string& out, bool& missing) {
  out.clear();
  missing = false;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return kSuccess;
    }
    return failErrno("cannot open", path);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("cannot read", path);
    }
    if (n == 0) return kSuccess;
    // Like a garbled one, a hive too large to be ours is neither read nor overwritten.
    if (out.size() + static_cast<size_t>(n) > detail::kMaxHiveBytes) {
      out.clear();
      return detail::fail(
          kBadHive, path + ": larger than " + std::to_string(detail::kMaxHiveBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temp files of writers that died before their rename. Only called with the writer lock held,
// so no live writer owns one.
void removeStaleTemps(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      unlinkat(dirfd(d), name.c_str(), 0);
    }
  }
  closedir(d);
}

Status replaceHive(Hive hive, const std::string& path, const std::string& text) {
  const std::string dir = folderOf(path);
  std::string tmp = path + ".tmpXXXXXX";
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return failErrno("cannot create a temp file in", dir);
  bool ok =
      fchmod(fd.get(), fileMode(hive)) == 0 && writeAll(fd.get(), text) && fsync(fd.get()) == 0;
  if (ok) ok = close(fd.release()) == 0;
  if (!ok) {
    Status s = failErrno("cannot write", tmp);
    unlink(tmp.c_str());
    return s;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Status s = failErrno("cannot replace", path);
    unlink(tmp.c_str());
    return s;
  }
  // Makes the rename itself durable.
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) fsync(dirFd.get());
  return kSuccess;
}

}  // namespace

std::string hiveFile(Hive hive) {
  const char* dir = std::getenv("ARVEX_REGISTRY_DIR");
  if (dir != nullptr && *dir != '\0') {
    return std::string(dir) + (hive == Hive::LocalMachine ? "/machine.reg" : "/user.reg");
  }
  if (hive == Hive::LocalMachine) return "/etc/arvex/machine.reg";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/arvex/user.reg";
  return homeFolder() + "/.config/arvex/user.reg";
}

std::string lastError() {
  return lastErrorText;
}

namespace detail {

Status fail(Status status, std::string message) {
  lastErrorText = std::move(message);
  return status;
}

Status loadHive(Hive hive, HiveData& out) {
  const std::string path = hiveFile(hive);
  std::string text;
  bool missing = false;
  out.sections.clear();
  if (Status s = readWhole(path, text, missing); s != kSuccess) return s;
  if (missing) return kSuccess;
  ParseError error;
  if (!parseHive(text, hive, out, error)) {
    out.sections.clear();
    return fail(kBadHive, path + ":" + std::to_string(error.line) + ": " + error.message);
  }
  return kSuccess;
}

Status updateHive(Hive hive, const std::function<Status(HiveData&, bool& changed)>& change) {
  const std::string path = hiveFile(hive);
  const std::string dir = folderOf(path);
  if (Status s = makeFolder(dir, folderMode(hive)); s != kSuccess) return s;

  const std::string lockPath = path + ".lock";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode(hive)));
  if (lock.get() < 0) return failErrno("cannot open", lockPath);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failErrno("cannot lock", lockPath);
  }

  const std::string base = path.substr(path.rfind('/') + 1);
  removeStaleTemps(dir, base + ".tmp");

  HiveData data;
  if (Status s = loadHive(hive, data); s != kSuccess) return s;
  bool changed = false;
  Status s = change(data, changed);
  if (s != kSuccess || !changed) return s;
  return replaceHive(hive, path, formatHive(data, hive));
  // The lock goes with the descriptor.
}

}  // namespace detail
}  // namespace platform::registry
