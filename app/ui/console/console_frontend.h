// The dialog in a terminal: each new instruction text on its own line, the progress bar
// on one line, Enter (or --yes) for Start, Ctrl-C for the dialog's Cancel. Beside the
// dialog's texts it says what it found and what happened, and why it waits; with --json
// those lines go to standard error and one JSON document to standard output at the end.
#pragma once

#include <cstdio>

#include "app/arvex_dfu_app.h"
#include "app/exit_codes.h"

namespace app::console {

// How long the connect screen stays before the console says what it sees and what to check.
inline constexpr uint32_t kDiagnosticsDelayMs = 5000;
// How long the connect screen must stand before the console prints it: at start the
// devices plugged in are reported within moments, and until then "plug in" is not true.
inline constexpr uint32_t kConnectSettleMs = 1000;
// --wait ran out while the dialog still reads a device it has seen: looked at again after
// this long.
inline constexpr uint32_t kWaitRecheckMs = 250;
// How long "Preparing receiver firmware update" stands without progress before the
// console says what the receiver update waits for.
inline constexpr uint32_t kReceiverQuietMs = 5000;
// The receiver update engine's wait for the receiver's bootloader after asking the
// receiver into it (a firmware package may set another).
inline constexpr int kReceiverBootloaderWaitSeconds = 60;
// The console's own timers on the dialog's loop (the dialog never uses these ids).
inline constexpr uint32_t kTimerWaitForDevices = 0x57A17001;
inline constexpr uint32_t kTimerDiagnostics = 0x57A17002;
inline constexpr uint32_t kTimerConnectSettle = 0x57A17003;
inline constexpr uint32_t kTimerReceiverQuiet = 0x57A17004;

// Runs the dialog, or with --list the device listing. Exit codes: see app/exit_codes.h.
// `launch.simulate` tells whether the devices are simulated (the option or the
// environment).
int RunConsole(const LaunchOptions& launch, DialogDrivers drivers);
// --list: the devices and their firmware, nothing updated.
int RunList(const LaunchOptions& launch, DialogDrivers drivers);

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
