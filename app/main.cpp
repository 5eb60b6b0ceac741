#include <clocale>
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
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);

  app::Frontends frontends;
  frontends.console = app::console::RunConsole;
#if ARVEX_HAVE_QT
  frontends.window = [argc, argv](const app::LaunchOptions& launch, app::DialogDrivers drivers) {
    return app::qt::RunWindow(argc, argv, launch, drivers);
  };
#endif
#if ARVEX_HAVE_TOOL_DRIVERS
  frontends.drivers = [](const app::LaunchOptions& launch,
                         app::DialogDrivers* drivers) -> std::shared_ptr<void> {
    auto tool = std::make_shared<app::ToolDrivers>(app::SimulationRequested(launch.simulate));
    *drivers = tool->drivers();
    return tool;
  };
#endif
  app::CArvexDFUApp theApp;
  return theApp.InitInstance(args, frontends);
}
