#include <signal.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "app/arvex_dfu_app.h"
#include "app/ui/console/console_frontend.h"
#if ARVEX_HAVE_TOOL_DRIVERS
#include "app/tool_drivers.h"
#endif
#if ARVEX_HAVE_QT
#include "app/ui/qt/qt_frontend.h"
#endif

int main(int argc, char** argv) {
  // Before any thread starts, so that none of them takes Ctrl-C with its default action.
  [[maybe_unused]] const sigset_t startMask = app::console::BlockInterrupts();
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);

  app::Frontends frontends;
  frontends.console = app::console::RunConsole;
#if ARVEX_HAVE_TOOL_DRIVERS
  frontends.console = [](const app::LaunchOptions& launch, app::DialogDrivers drivers) {
    // The console tells simulated devices apart, however they were asked for.
    app::LaunchOptions resolved = launch;
    resolved.simulate = app::SimulationRequested(launch.simulate);
    return app::console::RunConsole(resolved, drivers);
  };
#endif
#if ARVEX_HAVE_QT
  frontends.window = [argc, argv, startMask](const app::LaunchOptions& launch,
                                             app::DialogDrivers drivers) {
    // The window keeps the signals' default actions on its thread, as a window does.
    pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
    return app::qt::RunWindow(argc, argv, launch, drivers);
  };
#endif
#if ARVEX_HAVE_TOOL_DRIVERS
  frontends.drivers = [](const app::LaunchOptions& launch, app::DialogDrivers* drivers,
                         std::string* error) -> std::shared_ptr<void> {
    std::optional<app::SimulationSetup> simulation;
    if (app::SimulationRequested(launch.simulate)) {
      simulation.emplace();
      if (!app::ParseSimulationKnobs(launch.simulateKnobs, *simulation, error)) return nullptr;
    }
    auto tool = std::make_shared<app::ToolDrivers>(std::move(simulation));
    *drivers = tool->drivers();
    return tool;
  };
  frontends.simulationHelp = app::SimulationKnobHelp();
#endif
  app::CArvexDFUApp theApp;
  return theApp.InitInstance(args, frontends);
}
