// The process list from /proc, and ending processes by signal.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/process.h"

namespace platform::process {
namespace {

std::string readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  // An executable replaced since the start (an update, a package upgrade) reads so.
  static const std::string kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

// The "Uid:" line of /proc/PID/status: real, effective, saved, file system.
uid_t realUid(const std::string& statusPath) {
  std::ifstream status(statusPath);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
    return end != line.c_str() + 4 ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1);
  }
  return static_cast<uid_t>(-1);
}

bool validTarget(pid_t pid) {
  // kill() with 0 or a negative id signals whole process groups, or every process.
  if (pid <= 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

std::vector<ProcessInfo> list() {
  std::vector<ProcessInfo> result;
  DIR* d = ::opendir("/proc");
  if (!d) return result;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    std::string base = std::string("/proc/") + e->d_name;
    info.uid = realUid(base + "/status");
    info.exePath = readLink(base + "/exe");
    std::ifstream comm(base + "/comm");
    std::getline(comm, info.name);
    if (!info.exePath.empty() && info.exePath[0] == '/') {
      info.exeName = info.exePath.substr(info.exePath.rfind('/') + 1);
    } else {
      info.exePath.clear();
      if (info.name.empty()) continue;  // ended while we looked
      info.exeName = info.name;
    }
    result.push_back(std::move(info));
  }
  ::closedir(d);
  return result;
}

bool requestEnd(pid_t pid) {
  return validTarget(pid) && ::kill(pid, SIGTERM) == 0;
}

bool terminate(pid_t pid, unsigned /*exitCode: a signal has none*/) {
  return validTarget(pid) && ::kill(pid, SIGKILL) == 0;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (!validTarget(pid)) return false;
  // A pidfd turns readable when the process ends, whether it is our child or not.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

}  // namespace platform::process
