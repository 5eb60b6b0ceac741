// The application object: start-up, options, the choice of frontend, the modal run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/options.h"

namespace app {

// Runs the dialog in a frontend until it ends; returns the process's exit code, or a
// negative value when the dialog could not be created.
using FrontendRunner = std::function<int(const LaunchOptions&, DialogDrivers)>;

// Replaces the null drivers for a run; what it returns keeps them alive until the run ends.
// A usage error found in the launch options goes to `error` (exit code 2).
using DriverFactory =
    std::function<std::shared_ptr<void>(const LaunchOptions&, DialogDrivers*, std::string* error)>;

// The window frontend's answer when no display can be opened: the console runs instead.
inline constexpr int kWindowUnavailable = -2;

struct Frontends {
  FrontendRunner console;
  FrontendRunner window;       // empty when the tool is built without its window
  DriverFactory drivers;       // empty: the null drivers
  std::string simulationHelp;  // the knobs of --simulate=KNOBS, for --help
};

class CArvexDFUApp {
 public:
  // Parses the command line (argv[1..]) into the process's options, answers --help and
  // --version, picks the frontend and runs the dialog in it. Exit code 2 on bad usage.
  int InitInstance(const std::vector<std::string>& args, const Frontends& frontends);

  // The console runs when asked or when no display is there.
  static bool WantsConsole(const LaunchOptions& launch, bool haveWindow);

 private:
  // The warnings of a dialog that could not be created, into the trace log.
  static void TraceDialogCreationFailed();
};

extern const char kUsage[];

}  // namespace app
