#include "app/ui/qt/qt_frontend.h"

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/qt/display_probe.h"
#include "app/ui/qt/qt_dialog.h"

namespace app::qt {

int RunWindow(int argc, char** argv, const LaunchOptions& launch, DialogDrivers drivers) {
  const DisplayChoice display = ProbeDisplay();
  if (!display.usable) {
    std::fprintf(stderr, "arvex-firmware-update: no window: %s; using the console.\n",
                 display.reason.c_str());
    return kWindowUnavailable;
  }
  // The platform that was found to connect, named to Qt, which would otherwise end the
  // process if its own choice failed.
  std::vector<std::string> args(argv, argv + argc);
  if (!display.platform.empty()) args.insert(args.begin() + 1, {"-platform", display.platform});
  std::vector<char*> qtArgv;
  for (auto& arg : args) qtArgv.push_back(arg.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(args.size());

  QApplication application(qtArgc, qtArgv.data());
  QtDialogWindow window;
  window.SetAutoStart(launch.yes);
  {
    CArvexDFUDlg dialog(window, drivers);
    window.SetDialog(&dialog);
    dialog.OnInitDialog();
    window.exec();
    window.SetDialog(nullptr);
  }
  // The process ends with 0 whether the dialog was closed or the countdown ran out.
  return 0;
}

}  // namespace app::qt
