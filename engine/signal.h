// Events that engine threads wait on, with time-outs on the clock seam (platform::clock()),
// so that a test's virtual clock drives every engine time-out and retry delay.
//
// All signals of the process share one mutex and one condition variable: engine waits are
// few and short-lived, and one lock makes a wait on several signals at once simple and free
// of lost wake-ups.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

namespace engine {

inline constexpr std::chrono::milliseconds kForever{-1};

class Signal {
 public:
  // manualReset: stays set until reset(); otherwise a successful wait consumes it.
  explicit Signal(bool manualReset = false, bool initiallySet = false);
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set();
  void reset();
  bool isSet() const;
  bool manualReset() const { return manual_; }

  // True when the signal was set within the time-out.
  bool wait(std::chrono::milliseconds timeout = kForever);

 private:
  friend std::optional<size_t> WaitAny(std::span<Signal* const> signals,
                                       std::chrono::milliseconds timeout);
  const bool manual_;
  bool set_;  // guarded by the shared mutex
};

// Waits until one of the signals is set and returns its position in the list (the first
// set one, as with the platform's waits); std::nullopt on time-out. Null entries are
// skipped. An auto-reset signal that is returned has been consumed.
std::optional<size_t> WaitAny(std::span<Signal* const> signals,
                              std::chrono::milliseconds timeout = kForever);
inline std::optional<size_t> WaitAny(std::initializer_list<Signal*> signals,
                                     std::chrono::milliseconds timeout = kForever) {
  return WaitAny(std::span<Signal* const>(signals.begin(), signals.size()), timeout);
}

// Sleeps on the clock seam; returns early (true) when `stop` is set.
bool SleepUnless(Signal* stop, std::chrono::milliseconds duration);

}  // namespace engine
