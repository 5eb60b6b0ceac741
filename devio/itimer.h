// A one-shot countdown that produces TimerEvent with its id when it expires.
#pragma once

namespace devio {

class ITimer {
 public:
  class TimerEvent {
   public:
    virtual void onTimerEvent(int /*timer_id*/) {}
    virtual ~TimerEvent() = default;
  };

  virtual ~ITimer() = default;  // implementations stop the countdown first
  // Restarts the countdown unless one is running and has not yet passed half its
  // duration (then false and nothing changes).
  virtual bool kick(int ms) = 0;
  // Stops any running countdown and starts a new one; always true.
  virtual bool start(int ms) = 0;
  // Ends the running countdown without an event; always true.
  virtual bool stop() = 0;
};

}  // namespace devio
