// Engine time-outs for tests that update the simulated receiver on the real clock.
#pragma once

#include <chrono>
#include <string>

#include "engine/timing.h"

namespace enginetest {

// Long enough that a busy machine stalling a thread never makes an answer late.
// `fastAnswers`: the receiver answers without latency, so a fast answer is no sign of
// contention (which only the register channel's contention handling cares about).
inline engine::Timing Relaxed(bool fastAnswers = true) {
  using namespace std::chrono_literals;
  engine::Timing t;
  t.performanceCounter = !fastAnswers;
  for (auto* m : {&t.bootloader.window, &t.bootloader.clear, &t.bootloader.write,
                  &t.bootloader.program, &t.bootloader.leave, &t.bootloader.identity}) {
    *m = 1000ms;
  }
  t.statusSettle = 20ms;
  return t;
}

// For a fault knob of the simulated receiver: the time-outs stay relaxed except the one of
// the command the knob reaches, short enough that the receiver's late answer (100 ms after
// the usual time-out of that command) is late and that a missing one ends soon; and a
// receiver that never comes back is given up after two seconds. Every other command keeps a
// time-out that a busy machine stalling a thread cannot make it miss.
inline engine::Timing KnobTiming(const std::string& knob, bool fastAnswers = true) {
  using namespace std::chrono_literals;
  engine::Timing t = Relaxed(fastAnswers);
  t.usbEnumerationWait = 2000ms;
  const size_t eq = knob.find('=');
  if (eq == std::string::npos) return t;
  const size_t colon = knob.find(':', eq);
  const std::string step =
      knob.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1);
  const struct {
    const char* name;
    std::chrono::milliseconds* timeout;
    std::chrono::milliseconds value;
  } steps[] = {
      {"window", &t.bootloader.window, 120ms},   {"erase", &t.bootloader.erase, 300ms},
      {"clear", &t.bootloader.clear, 170ms},     {"write", &t.bootloader.write, 120ms},
      {"program", &t.bootloader.program, 120ms}, {"check", &t.bootloader.check, 300ms},
      {"leave", &t.bootloader.leave, 120ms},     {"identity", &t.bootloader.identity, 120ms},
  };
  for (const auto& s : steps) {
    if (step == s.name) *s.timeout = s.value;
  }
  return t;
}

}  // namespace enginetest
