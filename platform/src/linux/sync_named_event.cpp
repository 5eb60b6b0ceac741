// Named event: a FIFO in the runtime folder. The waiting side keeps it open for reading and
// writing (so it never sees end-of-file); setting it writes one byte, which succeeds only
// while a waiter has it open, so a leftover FIFO of a process that died counts as absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/src/linux/sync_wait.h"
#include "platform/sync.h"

namespace platform {
namespace {

std::string eventPath(const std::string& name) {
  std::string dir = runtimeDir();
  if (dir.empty()) return {};
  return dir + "/event." + safeObjectName(name);
}

// True when nobody holds the FIFO open for reading any more.
bool isStale(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ENXIO;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name) {
  if (name.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::string path = eventPath(name);
  if (path.empty()) return nullptr;
  if (::mkfifo(path.c_str(), 0600) != 0) {
    if (errno != EEXIST) return nullptr;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return nullptr;
    if (!S_ISFIFO(st.st_mode) || !isStale(path)) {
      errno = EEXIST;  // a live event of another waiter, or something that is no event
      return nullptr;
    }
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  drain(fd);
  return std::unique_ptr<NamedEvent>(new NamedEvent(name, fd, path));
}

NamedEvent::NamedEvent(std::string name, int fd, std::string path)
    : name_(std::move(name)), fd_(fd), path_(std::move(path)) {}

NamedEvent::~NamedEvent() {
  // Remove the FIFO only if it is still ours and not one a later waiter made.
  struct stat mine, there;
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

bool NamedEvent::wait(std::chrono::milliseconds timeout) {
  detail::Deadline deadline(timeout);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = detail::pollFor(&p, 1, deadline);
    if (r < 0) return false;
    if (r > 0) {
      char buf[64];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        drain(fd_);  // several sets before one wait count once, as for an event
        return true;
      }
    }
    if (deadline.expired()) return false;
  }
}

bool NamedEvent::signal(const std::string& name) {
  if (name.empty()) return false;
  std::string path = eventPath(name);
  if (path.empty()) return false;
  // ENOENT: never created; ENXIO: its waiter is gone.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (ok) {
    // The waiter may close between open and write: take the SIGPIPE here instead of
    // letting it end the process.
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    char one = 1;
    ssize_t n;
    do {
      n = ::write(fd, &one, 1);
    } while (n < 0 && errno == EINTR);
    ok = n == 1 || errno == EAGAIN;  // a full pipe is already set
    if (n < 0 && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      ::sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
