// Directory change notification: inotify on a thread of its own, woken for shutdown by an
// eventfd so that stop() never waits for the next change.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/fs.h"

namespace platform::fs {

// The thread gets a raw pointer to this object, so it must outlive run(); the destructor of the
// watcher either joins the thread or leaks the Impl.
struct DirectoryWatcher::Impl {
  int inotifyFd = -1;
  int stopFd = -1;
  Callback callback;
  std::thread thread;

  ~Impl() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  void dispatch(const inotify_event& e) {
    // std::string(e.name) stops at the first NUL, dropping the padding counted in len; an event on
    // the folder itself has len 0 and an empty name.
    std::string name = e.len ? std::string(e.name) : std::string();
    if (e.mask & IN_Q_OVERFLOW) {
      // Changes were lost: report that the folder changed, without a name.
      callback(Change::Modified, std::string());
      return;
    }
    // One event may carry several bits, so each set bit is reported, in this fixed order.
    if (e.mask & IN_CREATE) callback(Change::Created, name);
    if (e.mask & IN_DELETE) callback(Change::Deleted, name);
    if (e.mask & IN_MOVED_FROM) callback(Change::RenamedFrom, name);
    if (e.mask & IN_MOVED_TO) callback(Change::RenamedTo, name);
    if (e.mask & IN_CLOSE_WRITE) callback(Change::Modified, name);
  }

  void run() {
    // Aligned so the cast below is valid; room for 16 events with maximal names.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop eventfd is checked first, so a stop wins over pending changes.
      if (r < 0 || (fds[0].revents & POLLIN)) return;
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[1].revents & POLLIN)) continue;
      ssize_t n = ::read(inotifyFd, buf, sizeof buf);
      // The descriptor is nonblocking: a read with nothing ready fails with EAGAIN and the loop
      // polls again.
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        dispatch(*e);
        // Each record is the header followed by len bytes of name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  void signalStop() {
    uint64_t one = 1;
    // The counter stays nonzero, so every later poll returns at once too.
    while (::write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::start(const std::string& dir,
                                                          Callback callback) {
  if (!callback) {
    errno = EINVAL;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning destroys impl, whose destructor closes whichever descriptor did open.
  if (impl->inotifyFd < 0 || impl->stopFd < 0) return nullptr;
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                  IN_ONLYDIR | IN_EXCL_UNLINK;
  if (::inotify_add_watch(impl->inotifyFd, dir.c_str(), mask) < 0) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(impl)));
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirectoryWatcher::~DirectoryWatcher() {
  stop();
  if (impl_ && impl_->thread.joinable()) {
    // Destroyed from inside its own callback: the thread cannot join itself, so it is let
    // go together with what it uses.
    impl_->thread.detach();
    (void)impl_.release();
  }
}

void DirectoryWatcher::stop() {
  if (!impl_) return;
  impl_->signalStop();
  // On the watcher thread itself, join would deadlock, so only the signal is sent; run() returns
  // after the callback does.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

}  // namespace platform::fs
