#include "app/ui/qt/qt_frontend.h"

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app/interrupts.h"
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

int WindowExitCode(const CArvexDFUDlg& dialog) {
  if (FinalErrorShown()) return kExitFailure;
  if (dialog.state() == DialogState::UpToDate) return kExitUpToDate;
  // Closed while the lock waited for the mouse, or after it gave up: the firmware is done.
  if (dialog.pairingGaveUp() || dialog.state() == DialogState::EnsurePaired) return kExitNotPaired;
  return kExitNotUpdated;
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
  int code;
  {
    CArvexDFUDlg dialog(window, drivers);
    window.SetDialog(&dialog);
    // Ctrl-C, SIGTERM and a hang-up are the dialog's Cancel, as the title bar's close is:
    // refused while firmware is written, instead of ending the process in the middle.
    int interruptedBy = 0;
    const int signalFd = OpenInterruptFd();
    std::unique_ptr<QSocketNotifier> interrupts;
    if (signalFd >= 0) {
      interrupts = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
      QObject::connect(interrupts.get(), &QSocketNotifier::activated, &window, [&] {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
          if (dialog.OnCancel()) {
            interruptedBy = static_cast<int>(info.ssi_signo);
          } else {
            std::fprintf(stderr, "The update is running and cannot be interrupted now.\n");
          }
        }
      });
    }
    dialog.OnInitDialog();
    window.exec();
    window.SetDialog(nullptr);
    interrupts.reset();
    if (signalFd >= 0) ::close(signalFd);
    // As in the console: a final failure is not a success, whether the countdown ran out or
    // the window was closed during it; a signal that ends the window once the devices are
    // up to date changes nothing of that.
    const bool ended = FinalErrorShown() || dialog.state() == DialogState::UpToDate;
    code = interruptedBy != 0 && !ended ? kExitSignalBase + interruptedBy : WindowExitCode(dialog);
  }
  return code;
}

}  // namespace app::qt
