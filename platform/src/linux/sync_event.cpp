/*
 * Event keeps its state in a nonblocking eventfd counter: set() adds one, and a successful read
 * takes the whole counter and zeroes it. An auto-reset waiter takes the event with that read, so
 * several set() calls before a wait wake one waiter once. A manual-reset event is never read by
 * waiters and stays readable until reset(), with manualSet_ tracking it under manualMutex_. wait()
 * and waitAny() poll, then try to take the event, and poll again if another waiter took it first.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/src/linux/sync_wait.h"
#include "platform/sync.h"

namespace platform {

namespace detail {

int pollFor(pollfd* fds, nfds_t n, const Deadline& deadline, int cap) {
  for (;;) {
    int r = ::poll(fds, n, deadline.pollTimeout(cap));
    // A signal restarts poll() with the timeout the deadline gives at that moment, instead of
    // ending the wait.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace detail

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset) {
  fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (initiallySet) sets_.fetch_add(1, std::memory_order_release);
  manualSet_.store(manual_ && initiallySet && fd_ >= 0, std::memory_order_release);
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
  // For a manual event the lock keeps set() and reset() from interleaving, so manualSet_ ends up
  // matching the counter.
  std::unique_lock<std::mutex> lock(manualMutex_, std::defer_lock);
  if (manual_) lock.lock();
  sets_.fetch_add(1, std::memory_order_release);
  uint64_t one = 1;
  // EAGAIN only when the counter is saturated, which still leaves the event set.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (manual_ && fd_ >= 0) manualSet_.store(true, std::memory_order_release);
}

void Event::reset() {
  std::unique_lock<std::mutex> lock(manualMutex_, std::defer_lock);
  if (manual_) lock.lock();
  uint64_t value;
  while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
  if (manual_) manualSet_.store(false, std::memory_order_release);
}

bool Event::isSet() const {
  if (manual_) return manualSet_.load(std::memory_order_acquire);
  pollfd p{fd_, POLLIN, 0};
  bool set = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  if (set) sets_.load(std::memory_order_acquire);
  return set;
}

bool Event::tryConsume() {
  // A manual event is not read here, so it stays set for every waiter until reset().
  if (manual_) return isSet();
  uint64_t value;
  for (;;) {
    if (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      // The loaded value is unused; this acquire load pairs with the release increment in set().
      sets_.load(std::memory_order_acquire);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool Event::wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  detail::Deadline deadline(timeout);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = detail::pollFor(&p, 1, deadline);
    if (r < 0) return false;
    if (r > 0 && tryConsume()) return true;
    if (deadline.expired()) return false;
  }
}

std::optional<size_t> waitAny(const std::vector<Event*>& events,
                              std::chrono::milliseconds timeout) {
  detail::Deadline deadline(timeout);
  std::vector<pollfd> fds;
  fds.reserve(events.size());
  for (Event* e : events) fds.push_back(pollfd{e ? e->fd() : -1, POLLIN, 0});
  for (;;) {
    int r = detail::pollFor(fds.data(), fds.size(), deadline);
    if (r < 0) return std::nullopt;
    if (r > 0) {
      // Another waiter may take an auto-reset event between poll() and here; then wait on.
      for (size_t i = 0; i < events.size(); ++i) {
        // When several are set, the lowest index wins; a null entry has descriptor -1, which
        // poll() skips.
        if (events[i] && events[i]->tryConsume()) return i;
      }
    }
    if (deadline.expired()) return std::nullopt;
  }
}

}  // namespace platform
