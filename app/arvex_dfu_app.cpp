/*
 * Starts the tool from its command line and returns the process's exit code. Parse errors and
 * driver-factory errors go to standard error with the usage exit code; --help and --version print
 * to standard output and return 0. Otherwise null drivers are set up, a driver factory may replace
 * them, and WantsConsole picks the frontend that runs the dialog. A window frontend that reports
 * no display hands the same run to the console. The driver owner is released before the code is
 * returned.
 */
#include "app/arvex_dfu_app.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_trace.h"
#include "app/exit_codes.h"
#include "app/null_drivers.h"
#include "app/package_identity.h"

namespace app {

// Printed whole by --help; the simulation frontend's knob list follows it only when one is
// supplied.
const char kUsage[] =
    "Usage: arvex-firmware-update [OPTION]...\n"
    "Brings the Arvex Tessaro mouse and its USB receiver to firmware package 1.3.21.\n"
    "\n"
    "  --help                 show this help and exit\n"
    "  --version              show the package version and exit\n"
    "  --console              run in the terminal instead of a window\n"
    "  --simulate[=KNOBS]     update the simulated devices instead of real hardware: an\n"
    "                         old mouse on its cable, and an old receiver with the mouse\n"
    "                         paired; KNOBS, comma-separated, change them (below)\n"
    "  --yes                  press Start by itself when an update is offered (needed\n"
    "                         when standard input is not a terminal)\n"
    "  --list                 list the devices with their firmware and whether each is\n"
    "                         up to date; updates nothing\n"
    "  --json                 print one JSON document on standard output at the end\n"
    "                         (the other lines go to standard error)\n"
    "  --wait=SECONDS         stop waiting for the devices after SECONDS (default: wait\n"
    "                         for ever)\n"
    "  --force, /FORCE        update even when the firmware is current\n"
    "  --skip-mouse, /SKIPMOUSE\n"
    "                         never update the mouse\n"
    "  --skip-dongle, /SKIPDONGLE\n"
    "                         never update the receiver\n"
    "  --force-repairing, /FORCEREPAIRING\n"
    "                         pair the mouse with the receiver again after the update\n"
    "  --force-dir=DIR, /FORCEDIR=DIR\n"
    "                         take the firmware images from DIR (implies --force)\n"
    "  --fail-mouse=N, /FAILMOUSE=N\n"
    "                         test aid: make the next N mouse updates fail\n"
    "  --fail-dongle=N, /FAILDONGLE=N\n"
    "                         test aid: make the next N receiver updates fail\n"
    "  /LOG                   write the trace log (always on)\n"
    "\n"
    "--list, --json and --wait imply --console. The trace log is\n"
    "\"ArvexFirmwareUpdate.log\" in your Documents folder.\n"
    "\n"
    "Exit status:\n"
    "  0    the devices are up to date; with --list, every device found is up to date\n"
    "  1    the update failed for good (also from the window)\n"
    "  2    bad usage, or standard input is not a terminal and --yes is missing\n"
    "  3    --wait ran out while waiting for the devices; with --list, no device found\n"
    "  4    with --list, a device found needs the update\n"
    "  5    the firmware is up to date, but the mouse did not pair with the receiver\n"
    "       again: run the tool again and switch the mouse off and on when asked\n"
    "  6    the window was closed before the devices were up to date (before Start:\n"
    "       nothing was updated)\n"
    "  130  ended by Ctrl-C before the end (143 by SIGTERM, 129 by a closed terminal);\n"
    "       while firmware is written these are refused\n";

// Any of the script-oriented options, or the absence of a window frontend, forces the console. The
// display check only runs after that, so an empty window runner is never chosen. For example, with
// DISPLAY=":0" and no WAYLAND_DISPLAY, none of those options and a window frontend, the result is
// false and the window runs.
bool CArvexDFUApp::WantsConsole(const LaunchOptions& launch, bool haveWindow) {
  // What scripts use runs in the terminal, whatever display there is.
  if (launch.console || launch.list || launch.json || launch.waitSeconds >= 0 || !haveWindow) {
    return true;
  }
  // An unset variable and an empty one count alike as no display; the console is chosen only when
  // both are missing.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0');
}

int CArvexDFUApp::InitInstance(const std::vector<std::string>& args, const Frontends& frontends) {
  // A parse error is reported before --help or --version is looked at, so a bad option beside
  // --help still exits with the usage code.
  LaunchOptions launch = ParseLaunchOptions(args, options());
  if (!launch.error.empty()) {
    std::fprintf(stderr, "arvex-firmware-update: %s\nTry 'arvex-firmware-update --help'.\n",
                 launch.error.c_str());
    return kExitUsage;
  }
  if (launch.help) {
    std::fputs(kUsage, stdout);
    if (!frontends.simulationHelp.empty()) {
      std::printf("\nKnobs of --simulate=KNOBS:\n%s", frontends.simulationHelp.c_str());
    }
    return 0;
  }
  if (launch.version) {
    std::printf("arvex-firmware-update %s\n", kPackageVersion);
    return 0;
  }

  // Without a driver factory (tests of the spine) the dialog sees no device.
  NullMouseDriver mouse;
  NullProfileBackup backup;
  NullCompanion companion;
  NullReceiverDriver receiver;
  DialogDrivers drivers{&mouse, &backup, &companion, &receiver};
  // Keeps alive whatever the factory built; the pointers in drivers may point into it, so it must
  // outlive every frontend run below.
  std::shared_ptr<void> driverOwner;
  if (frontends.drivers) {
    std::string error;
    // The factory may overwrite any of the four pointers; on an error nothing has run yet and the
    // owner is released by its destructor.
    driverOwner = frontends.drivers(launch, &drivers, &error);
    if (!error.empty()) {
      std::fprintf(stderr, "arvex-firmware-update: %s\nTry 'arvex-firmware-update --help'.\n",
                   error.c_str());
      return kExitUsage;
    }
  }

  const bool console = WantsConsole(launch, static_cast<bool>(frontends.window));
  const FrontendRunner& run = console ? frontends.console : frontends.window;
  int code = run(launch, drivers);
  // kWindowUnavailable is negative, so it is caught here before the failure check below. The
  // console gets the same launch options and drivers, and only its own negative result counts as a
  // failure.
  if (code == kWindowUnavailable) {
    // The window frontend has said why on standard error; the log keeps it too.
    TraceDialogCreationFailed();
    AppTrace("  no display for the window: the console runs the dialog\n");
    code = frontends.console(launch, drivers);
  }
  // The drivers must no longer be used after this.
  driverOwner.reset();  // ends the device library in order, before the process exits
  // Any other negative value means the dialog could not be created; it becomes the failure exit
  // code after the warnings are traced.
  if (code < 0) {
    TraceDialogCreationFailed();
    return kExitFailure;
  }
  return code;
}

// Opens the default log only when the log option is on and no log is open yet. If opening fails,
// AppTrace still writes the warnings to the debugger output.
void CArvexDFUApp::TraceDialogCreationFailed() {
  // Before any dialog: the log may not be open yet.
  if (options().log && !TraceLogOpen()) OpenDefaultTraceLog();
  AppTrace("Warning: dialog creation failed, so application is terminating unexpectedly.\n");
  AppTrace(
      "Warning: if you are using MFC controls on the dialog, you cannot #define "
      "_AFX_NO_MFC_CONTROLS_IN_DIALOGS.\n");
}

}  // namespace app
