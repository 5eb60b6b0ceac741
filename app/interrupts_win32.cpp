// Windows stand-in: no Ctrl-C hook yet. Windows ends a console program on Ctrl-C through a
// console control handler, not a signal; until the tool's console on Windows installs one,
// nothing is blocked and no descriptor is offered, so a Ctrl-C ends the process as Windows
// does by default.
#include "app/interrupts.h"

namespace app {

InterruptMask InterruptSignals() {
  return {};
}

InterruptMask BlockInterrupts() {
  return {};
}

int OpenInterruptFd() {
  return -1;
}

}  // namespace app
