#include "app/ui/qt/qt_frontend.h"

#include <QApplication>

#include "app/ui/qt/qt_dialog.h"

namespace app::qt {

int RunWindow(int argc, char** argv, const LaunchOptions& launch, DialogDrivers drivers) {
  QApplication application(argc, argv);
  QtDialogWindow window;
  window.SetAutoStart(launch.yes);
  CArvexDFUDlg dialog(window, drivers);
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  window.exec();
  // The process ends with 0 whether the dialog was closed or the countdown ran out.
  return 0;
}

}  // namespace app::qt
