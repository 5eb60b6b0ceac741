/*
 * Builds one signal set for SIGINT, SIGTERM and SIGHUP, so that the mask blocked here and the
 * signalfd opened later name the same signals.
 */
#include "app/interrupts.h"

#include <sys/signalfd.h>

namespace app {

sigset_t InterruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

sigset_t BlockInterrupts() {
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = InterruptSignals();
  sigset_t previous;
  // SIG_BLOCK adds these signals to the thread's mask rather than replacing it.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  return previous;
}

int OpenInterruptFd() {
  const sigset_t signals = InterruptSignals();
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace app
