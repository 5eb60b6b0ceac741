// Every time-out and delay of the engine, in one place. Waits run on the clock seam, so tests
// keep these values and drive a virtual clock; only waits that pair with the operating system
// (HID writes, the cross-process lock) run in real time.
#pragma once

#include <chrono>

namespace engine {

using std::chrono::milliseconds;

struct Timing {
  // Register command channel.
  milliseconds responseWait{3000};         // for the answer to a command
  milliseconds contentionWait{500};        // for the real answer after a suspiciously fast one
  milliseconds busyRetryDelay{500};        // after a busy answer
  milliseconds writeWait{500};             // real time: one HID write
  milliseconds mutexWait{4000};            // real time: the first wait for the cross-process lock
  milliseconds mutexWaitStep{2000};        // added after each lock time-out ...
  milliseconds mutexWaitGrowthEnd{10000};  // ... while the wait is below this
  int contentionThresholdTenths = 10;      // an answer faster than 1.0 ms is suspect
  int contentionThresholdFloor = 5;        // false alarms lower it down to 0.5 ms
  int retries = 3;                         // busy, silent and write-failure retries each
  // False only to model a platform without a high-resolution counter: every matching answer
  // is then taken at once.
  bool performanceCounter = true;

  // Receivers.
  milliseconds scanRetryPeriod{1000};  // for paired devices that did not announce themselves
  int scanRetries = 3;

  // Enumeration.
  milliseconds enumerationWait{30000};  // for every receiver's paired devices at start
};

}  // namespace engine
