// The signals that end the tool from outside (Ctrl-C, termination, a closed terminal), as
// both frontends take them: blocked in every thread and read from a signalfd, so that each
// becomes the dialog's Cancel, which the close rules may refuse while firmware is written.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace app {

#ifdef _WIN32
// Windows has no such signals (see interrupts_win32.cpp).
struct InterruptMask {};
#else
using InterruptMask = sigset_t;
#endif

// SIGINT, SIGTERM and SIGHUP.
InterruptMask InterruptSignals();

// Blocks the interrupt signals on the calling thread and returns the mask it had before.
// A signalfd only works when no thread leaves them unblocked: the kernel hands a process
// signal to any such thread, and its default action ends the process. Threads inherit the
// mask, so the tool calls this before its first thread starts. It also ignores SIGPIPE:
// output to a pipe or terminal that has gone must not end an update in the middle.
InterruptMask BlockInterrupts();

// A signalfd for the interrupt signals (close-on-exec, non-blocking), or -1.
int OpenInterruptFd();

}  // namespace app
