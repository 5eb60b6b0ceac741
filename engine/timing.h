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

  // Receiver update jobs.
  // For the bootloader to arrive after "ICP" (a package may set another value, which then
  // stays in force for later jobs).
  milliseconds usbEnumerationWait{60000};
  // A job stopped (the engine ending) after "ICP" went out still waits this long for the
  // bootloader, to tell it to start the application again; the engine's end stays within
  // about two seconds.
  milliseconds bootloaderWaitOnStop{1500};
  struct Bootloader {
    milliseconds window{50};      // memory window
    milliseconds erase{2000};     // whole-window erase; no answer in time is accepted
    milliseconds clear{100};      // clear the RAM buffer
    milliseconds write{50};       // one line into the RAM buffer, or one line (0x20)
    milliseconds program{50};     // RAM buffer into flash
    milliseconds check{1000};     // the image check
    milliseconds leave{50};       // start the application
    milliseconds identity{50};    // identity text
    milliseconds pageErase{100};  // one page (0x30)
    milliseconds firstLine{500};  // the two writes of the line at address 0, last
  } bootloader;
  milliseconds statusSettle{500};        // after a status refresh or directory change is asked
  milliseconds wirelessReadPause{10};    // after reading a wireless device's version (op 0)
  milliseconds recoveryReadPause{1000};  // after reading a recovered device's identity

  // Wireless update defaults (a package may set others, which stay in force).
  uint32_t maxSinglePacketAttempts = 0;     // 0: no limit
  milliseconds crcWait{5000};               // for the device's final check
  milliseconds pingDelay{500};              // between retries and polls
  milliseconds dfuAckWait{20000};           // for the device to show up in its update mode
  milliseconds totalAcceptableDelay{5000};  // for a lost link to come back
};

}  // namespace engine
