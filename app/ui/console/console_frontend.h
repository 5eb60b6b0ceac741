// The dialog in a terminal: each new instruction text on its own line, the progress bar
// on one line, Enter (or --yes) for Start, Ctrl-C for the dialog's Cancel.
#pragma once

#include <signal.h>

#include <cstdio>

#include "app/arvex_dfu_app.h"

namespace app::console {

// Exit codes: 0 up to date, 1 final failure, 130 ended by the user before the end.
inline constexpr int kExitUpToDate = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInterrupted = 130;

int RunConsole(const LaunchOptions& launch, DialogDrivers drivers);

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
  explicit ConsoleView(FILE* out) : out_(out) {}
  void ShowText(const std::string& text);
  // A bar of 40 cells and the percentage, redrawn in place.
  void ShowProgress(int low, int high, int pos);
  void EndProgressLine();
  static std::string ProgressBar(int low, int high, int pos);

 private:
  FILE* out_;
  bool progressOpen_ = false;
  std::string lastText_;
};

}  // namespace app::console
