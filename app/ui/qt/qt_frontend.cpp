#include "app/ui/qt/qt_frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app/ui/qt/display_probe.h"
#include "app/ui/qt/qt_dialog.h"
#include "platform/sync.h"

namespace app::qt {

bool PrivateRuntimeDir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

void PrepareRuntimeDir() {
  if (PrivateRuntimeDir(std::getenv("XDG_RUNTIME_DIR"))) return;
  // Without a session (sudo, su, a service) there is no private runtime folder, and Qt
  // warns about it on standard error. The platform layer's own folder is private to this
  // user: Qt gets that one. The tool's locks stay where every other run of the tool looks
  // for them, which is where they are now.
  const std::string ours = platform::runtimeDir();
  if (ours.empty()) return;
  ::setenv("ARVEX_RUNTIME_DIR", ours.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", ours.c_str(), 1);
}

int WindowExitCode() {
  return FinalErrorShown() ? kExitFailure : kExitUpToDate;
}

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

  PrepareRuntimeDir();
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
  // As in the console: a final failure is not a success, whether the countdown ran out or
  // the window was closed during it.
  return WindowExitCode();
}

}  // namespace app::qt
