#include "engine/signal.h"

#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace engine {

namespace {

// Never destroyed: the process's engine is ended by a static destructor, and its threads
// wait here until then. Made on first use, after that engine, a static condition variable
// would be destroyed first, while they wait on it (glibc then blocks the exit for ever).
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::condition_variable& sharedCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

}  // namespace

Signal::Signal(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void Signal::set() {
  std::lock_guard lock(sharedMutex());
  set_ = true;
  sharedCv().notify_all();
}

void Signal::reset() {
  std::lock_guard lock(sharedMutex());
  set_ = false;
}

bool Signal::isSet() const {
  std::lock_guard lock(sharedMutex());
  return set_;
}

bool Signal::wait(std::chrono::milliseconds timeout) {
  return WaitAny({this}, timeout).has_value();
}

std::optional<size_t> WaitAny(std::span<Signal* const> signals, std::chrono::milliseconds timeout) {
  std::unique_lock lock(sharedMutex());
  std::optional<size_t> found;
  auto anySet = [&] {
    size_t i = 0;
    for (Signal* s : signals) {
      if (s != nullptr && s->set_) {
        found = i;
        return true;
      }
      ++i;
    }
    return false;
  };
  bool done;
  if (timeout.count() < 0) {
    sharedCv().wait(lock, anySet);
    done = true;
  } else {
    done = platform::clock().waitFor(lock, sharedCv(), timeout, anySet);
  }
  if (!done) return std::nullopt;
  Signal* chosen = signals[*found];
  if (!chosen->manual_) chosen->set_ = false;
  return found;
}

bool SleepUnless(Signal* stop, std::chrono::milliseconds duration) {
  return WaitAny({stop}, duration).has_value();
}

}  // namespace engine
