// Runs the update dialog in a Qt window.
#pragma once

#include "app/arvex_dfu_app.h"

namespace app::qt {

// kWindowUnavailable, without touching Qt's platform, when no display can be opened.
int RunWindow(int argc, char** argv, const LaunchOptions& launch, DialogDrivers drivers);

// Whether `dir` is a runtime folder Qt accepts: absolute, ours, mode 0700.
bool PrivateRuntimeDir(const char* dir);
// Gives Qt a private runtime folder when XDG_RUNTIME_DIR names none, before Qt starts.
void PrepareRuntimeDir();
// The window's exit code once the dialog has ended, from what the devices are left with:
// 1 after the final failure, 0 up to date, kExitNotPaired when the mouse did not pair,
// kExitNotUpdated when the window was closed before that.
int WindowExitCode(const CArvexDFUDlg& dialog);

}  // namespace app::qt
