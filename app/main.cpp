#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "app/arvex_dfu_app.h"
#include "app/interrupts.h"
#include "app/ui/console/console_frontend.h"
#if ARVEX_HAVE_TOOL_DRIVERS
#include "app/tool_drivers.h"
#endif
#if ARVEX_HAVE_QT
#include "app/ui/qt/qt_frontend.h"
#endif

int main(int argc, char** argv) {
  // Before any thread starts, so that none of them takes Ctrl-C, SIGTERM or a hang-up with
  // its default action: both frontends read them and ask the dialog, which refuses them
  // while firmware is written.
  app::BlockInterrupts();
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
  frontends.window = [argc, argv](const app::LaunchOptions& launch, app::DialogDrivers drivers) {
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
