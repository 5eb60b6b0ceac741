// A device model's own thread: actions run at their due time on the process clock (so a
// virtual clock in tests drives every time-out), in due order, equal times in the order
// posted. Actions run with no lock of the queue held.
#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"

namespace sim {

class ActionQueue {
 public:
  using TimePoint = platform::Clock::time_point;

  ActionQueue();
  // Stops the thread. Safe from inside an action: the thread then ends once that action
  // returns, without touching its owner again.
  ~ActionQueue();
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  void post(TimePoint due, std::function<void()> run);
  // Actions posted and not yet run (due or not), plus the one running.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sim
