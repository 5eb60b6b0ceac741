// Helpers shared by the waits of the sync module: real-time deadlines and poll().
#pragma once

#include <poll.h>

#include <chrono>
#include <limits>

namespace platform::detail {

// A deadline on the steady clock; kInfinite (any negative time-out) never expires.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : infinite_(timeout.count() < 0),
        end_(std::chrono::steady_clock::now() +
             (infinite_ ? std::chrono::milliseconds(0) : timeout)) {}

  bool infinite() const { return infinite_; }
  bool expired() const { return !infinite_ && std::chrono::steady_clock::now() >= end_; }

  // Milliseconds left for poll(), rounded up so that a wait never ends early; -1 when
  // infinite. Capped by `cap` when cap >= 0.
  int pollTimeout(int cap = -1) const {
    long long left = -1;
    if (!infinite_) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    end_ - std::chrono::steady_clock::now())
                    .count();
      left = ns <= 0 ? 0 : (ns + 999'999) / 1'000'000;
    }
    if (cap >= 0 && (left < 0 || left > cap)) left = cap;
    if (left > std::numeric_limits<int>::max()) left = std::numeric_limits<int>::max();
    return static_cast<int>(left);
  }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

// poll() that retries on EINTR with the time left; returns as poll() does otherwise.
int pollFor(pollfd* fds, nfds_t n, const Deadline& deadline, int cap = -1);

}  // namespace platform::detail
