// The dialog in a terminal: each new instruction text on its own line, the progress bar
// on one line, Enter (or --yes) for Start, Ctrl-C for the dialog's Cancel. Beside the
// dialog's texts it says what it found and what happened, and why it waits; with --json
// those lines go to standard error and one JSON document to standard output at the end.
#pragma once

#include <signal.h>

#include <cstdio>

#include "app/arvex_dfu_app.h"
#include "app/exit_codes.h"

namespace app::console {

// How long the connect screen stays before the console says what it sees and what to check.
inline constexpr uint32_t kDiagnosticsDelayMs = 5000;
// The console's own timers on the dialog's loop (the dialog never uses these ids).
inline constexpr uint32_t kTimerWaitForDevices = 0x57A17001;
inline constexpr uint32_t kTimerDiagnostics = 0x57A17002;

// Runs the dialog, or with --list the device listing. Exit codes: see app/exit_codes.h.
// `launch.simulate` tells whether the devices are simulated (the option or the
// environment).
int RunConsole(const LaunchOptions& launch, DialogDrivers drivers);
// --list: the devices and their firmware, nothing updated.
int RunList(const LaunchOptions& launch, DialogDrivers drivers);

// Blocks Ctrl-C and SIGTERM on the calling thread and returns the mask it had before. The
// console takes them from a signalfd, which only works when no thread leaves them
// unblocked: the kernel hands a process signal to any such thread, and its default action
// ends the process. Threads inherit the mask, so the tool calls this before its first
// thread starts (the device library and the simulation start theirs before the frontend).
sigset_t BlockInterrupts();

// Draws the dialog's controls as terminal lines; separate from the input handling so that
// tests can watch it.
class ConsoleView {
 public:
  // `terminal`: `out` is a terminal, where the bar is redrawn in place; elsewhere (a pipe,
  // a file) it is written as a line of its own at each new tenth, with no carriage return.
  ConsoleView(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  // A dialog text: written when it differs from the last one.
  void ShowText(const std::string& text);
  // A line of the tool's own: always written.
  void ShowLine(const std::string& line);
  // A bar of 40 cells and the percentage; written only when what it shows changes.
  void ShowProgress(int low, int high, int pos);
  // The bar was hidden: a new one counts from the start.
  void HideProgress();
  // Ends the bar's terminal line, so that the next output starts on a line of its own.
  void EndProgressLine();
  static std::string ProgressBar(int low, int high, int pos);

 private:
  FILE* out_;
  bool terminal_;
  bool progressOpen_ = false;
  std::string lastText_;
  std::string lastBar_;
  int lastTenth_ = 0;
};

}  // namespace app::console
