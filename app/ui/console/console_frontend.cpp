#include "app/ui/console/console_frontend.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/app_trace.h"
#include "app/device_diagnostics.h"
#include "app/device_list.h"
#include "app/dialog_ids.h"
#include "app/interrupts.h"
#include "app/message_loop.h"
#include "app/reporting_drivers.h"
#include "app/run_json.h"
#include "app/run_report.h"
#include "app/strings.h"

namespace app::console {

std::string ConsoleView::ProgressBar(int low, int high, int pos) {
  constexpr int kCells = 40;
  const int64_t span = high > low ? static_cast<int64_t>(high) - low : 1;
  int64_t done = std::max<int64_t>(0, std::min<int64_t>(span, static_cast<int64_t>(pos) - low));
  const int cells = static_cast<int>(done * kCells / span);
  const int percent = static_cast<int>(done * 100 / span);
  std::string bar = "[";
  bar.append(cells, '#').append(kCells - cells, ' ').append("] ");
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  return bar + number;
}

void ConsoleView::ShowText(const std::string& text) {
  if (text == lastText_) return;
  lastText_ = text;
  ShowLine(text);
}

void ConsoleView::ShowLine(const std::string& line) {
  EndProgressLine();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void ConsoleView::ShowProgress(int low, int high, int pos) {
  const std::string bar = ProgressBar(low, high, pos);
  if (terminal_) {
    if (progressOpen_ && bar == lastBar_) return;
    lastBar_ = bar;
    std::fprintf(out_, "\r%s", bar.c_str());
    progressOpen_ = true;
  } else {
    // A log or a pipe gets no redraws: a line at each tenth reached. A bar that starts
    // again (a retry) counts its tenths again.
    const int64_t span = high > low ? static_cast<int64_t>(high) - low : 1;
    const int64_t done = std::clamp<int64_t>(static_cast<int64_t>(pos) - low, 0, span);
    const int tenth = static_cast<int>(done * 10 / span);
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    if (tenth == 0) return;
    std::fprintf(out_, "%s\n", bar.c_str());
  }
  std::fflush(out_);
}

void ConsoleView::HideProgress() {
  EndProgressLine();
  lastTenth_ = 0;
  lastBar_.clear();
}

void ConsoleView::EndProgressLine() {
  if (!progressOpen_) return;
  std::fputc('\n', out_);
  progressOpen_ = false;
}

namespace {

// Reads Enter presses and the interrupt signals on a thread of its own and hands them to
// the loop.
class InputThread {
 public:
  InputThread(MessageLoop& loop, int signalFd, std::function<void()> onEnter,
              std::function<void(int signal)> onInterrupt)
      : loop_(loop),
        signalFd_(signalFd),
        onEnter_(std::move(onEnter)),
        onInterrupt_(std::move(onInterrupt)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~InputThread() {
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
      // Nothing better to do: the thread then ends with the process.
    }
    thread_.join();
    ::close(stopFd_);
  }

 private:
  void Run() {
    bool stdinOpen = true;
    while (true) {
      pollfd fds[3] = {{stopFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {0, POLLIN, 0}};
      int n = ::poll(fds, stdinOpen ? 3 : 2, -1);
      if (n < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(signalFd_, &info, sizeof info) == sizeof info) {
          const int signal = static_cast<int>(info.ssi_signo);
          loop_.PostTask([this, signal] { onInterrupt_(signal); });
        }
      }
      if (stdinOpen && fds[2].revents != 0) {
        char buffer[256];
        ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) {
          stdinOpen = false;  // no terminal input: only --yes and Ctrl-C remain
          continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
          if (buffer[i] == '\n') loop_.PostTask(onEnter_);
        }
      }
    }
  }

  MessageLoop& loop_;
  int signalFd_;
  int stopFd_ = -1;
  std::function<void()> onEnter_;
  std::function<void(int)> onInterrupt_;
  std::thread thread_;
};

}  // namespace

namespace {

// What the console sees while it waits for the devices, and what to check.
std::vector<std::string> WaitingLines(const RunReport& report, const CArvexDFUDlg& dialog,
                                      bool simulated) {
  std::vector<std::string> lines;
  std::string seen = "Seen so far: ";
  seen += report.mouse().found ? "the mouse (" + report.mouse().before + ")" : "no mouse";
  if (report.receiver().found) {
    seen += ", the receiver (" + report.receiver().before + ")";
  } else if (dialog.receiver() != 0) {
    // Held by the dialog, its firmware not read yet (it may wait for the paired mouse).
    seen += ", the receiver (not read yet)";
  } else {
    seen += ", no receiver";
  }
  lines.push_back(seen + ".");
  if (simulated) {
    lines.push_back("The devices are simulated: no hidraw device is looked at.");
    return lines;
  }
  for (std::string& line : DiagnosticLines(ScanHidrawNodes(), FindUdevRule())) {
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int RunList(const LaunchOptions& launch, DialogDrivers drivers) {
  FILE* human = launch.json ? stderr : stdout;
  const DeviceListing listing = ListDevices(drivers);
  int code = kExitUpToDate;
  if (listing.devices.empty()) {
    code = kExitNoDevice;
    std::fprintf(human, "No device of the Arvex Tessaro found.\n");
    if (!launch.simulate) {
      for (const std::string& line : DiagnosticLines(ScanHidrawNodes(), FindUdevRule())) {
        std::fprintf(human, "%s\n", line.c_str());
      }
    }
  } else {
    if (listing.anyOutOfDate()) code = kExitUpdateAvailable;
    for (const std::string& line : ListingLines(listing)) std::fprintf(human, "%s\n", line.c_str());
  }
  if (launch.json) std::fputs(ListJson(listing, launch.simulate, code).c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

int RunConsole(const LaunchOptions& launch, DialogDrivers drivers) {
  if (launch.list) return RunList(launch, drivers);
  if (!launch.yes && ::isatty(STDIN_FILENO) == 0) {
    // Nobody can press Enter for Start: say so now instead of waiting for ever.
    std::fprintf(stderr,
                 "arvex-firmware-update: standard input is not a terminal, so Start cannot be "
                 "pressed with Enter; add --yes to start the update by itself.\n");
    return kExitUsage;
  }
  // The tool has blocked the interrupts since start-up; a caller that has not still gets
  // them through the signalfd for as long as the console runs.
  const sigset_t previous = BlockInterrupts();
  int signalFd = OpenInterruptFd();

  // With --json, standard output carries the document alone.
  FILE* human = launch.json ? stderr : stdout;
  ConsoleView view(human, ::isatty(::fileno(human)) != 0);
  RunReport report(options(), [&view](const std::string& line) { view.ShowLine(line); });
  ReportingDrivers reporting(drivers, report);
  const bool simulated = launch.simulate;

  MessageLoop loop;
  int code;
  {
    CArvexDFUDlg dialog(loop, reporting.drivers());
    report.Watch(dialog);
    bool startOffered = false;
    bool closeOffered = false;
    bool closedUpToDate = false;
    bool closedNotPaired = false;
    bool waitRanOut = false;
    bool foreignDeviceSaid = false;
    bool secondFirmwareSaid = false;
    int interruptedBy = SIGINT;
    const std::string connectText = LoadText(kTextConnect);
    const std::string preparingReceiverText = LoadText(kTextPreparingReceiver);
    const std::string failureText = LoadText(kTextFailure);
    const std::string repairFailedText = LoadText(kTextRepairFailed);
    const std::string readyText = LoadText(kTextReady);
    // The instruction text as last settled, and whether a change of the controls waits to
    // be drawn: the console draws what the dialog shows once its messages have run.
    std::string settledText;
    bool progressChanged = false;
    bool startChanged = false;
    bool closeChanged = false;

    // The dialog is still finding a device it has seen: the receiver waits for its paired
    // mouse, or a device is expected back.
    auto findingDevices = [&] {
      return loop.TimerRunning(kTimerPairedMouse) || loop.TimerRunning(kTimerReceiverReturn) ||
             loop.TimerRunning(kTimerBootloaderReturn);
    };
    auto giveUpWaiting = [&] {
      view.ShowLine("No device ready after " + std::to_string(launch.waitSeconds) +
                    " s (--wait): giving up.");
      for (const std::string& line : WaitingLines(report, dialog, simulated)) view.ShowLine(line);
      AppTrace("  --wait ran out while waiting for the devices\n");
      waitRanOut = dialog.OnCancel();
    };

    ReportingHandler handler(
        dialog, report,
        {kTimerWaitForDevices, kTimerDiagnostics, kTimerConnectSettle, kTimerReceiverQuiet},
        [&](uint32_t id) {
          loop.KillTimer(id);
          const std::string text = loop.text(kIdcInstructions);
          switch (id) {
            case kTimerDiagnostics:
              view.ShowLine("Still waiting for the devices.");
              for (const std::string& line : WaitingLines(report, dialog, simulated)) {
                view.ShowLine(line);
              }
              break;
            case kTimerConnectSettle:
              if (text != connectText) break;
              if (findingDevices()) {
                loop.SetTimer(kTimerConnectSettle, kConnectSettleMs);
                break;
              }
              // Now it is true: nothing is plugged in that the dialog has not judged. The
              // diagnostics and --wait count from here.
              view.ShowText(text);
              loop.SetTimer(kTimerDiagnostics, kDiagnosticsDelayMs);
              // --wait is for finding the devices: once an update has started, its own
              // waits (a receiver restarting, the mouse coming back) are not cut short.
              if (launch.waitSeconds >= 0 && !dialog.updateStarted()) {
                loop.SetTimer(kTimerWaitForDevices,
                              static_cast<uint32_t>(launch.waitSeconds) * 1000);
              }
              break;
            case kTimerWaitForDevices:
              if (dialog.updateStarted() || text != connectText) break;
              if (findingDevices()) {
                // A device is there and still being read: give it the dialog's own wait.
                loop.SetTimer(kTimerWaitForDevices, kWaitRecheckMs);
                break;
              }
              giveUpWaiting();
              break;
            case kTimerReceiverQuiet:
              if (text != preparingReceiverText) break;
              view.ShowLine("Waiting for the receiver to restart in its bootloader: up to " +
                            std::to_string(kReceiverBootloaderWaitSeconds) +
                            " s for each of at most " + std::to_string(kMaxReceiverAttempts - 1) +
                            " attempts.");
              break;
            default:
              break;
          }
        });
    loop.SetHandler(&handler);

    loop.SetChangeObserver([&](int id) {
      progressChanged = progressChanged || id == kIdcProgress;
      startChanged = startChanged || id == kIdcStart;
      closeChanged = closeChanged || id == kIdcClose;
    });

    auto drawInstructions = [&] {
      const std::string text = loop.text(kIdcInstructions);
      if (text == settledText) return;
      settledText = text;
      loop.KillTimer(kTimerConnectSettle);
      loop.KillTimer(kTimerReceiverQuiet);
      if (text == connectText) {
        // Held back for a moment: at start the devices that are plugged in are reported
        // within moments, and a receiver being read is not missing.
        loop.SetTimer(kTimerConnectSettle, kConnectSettleMs);
        return;
      }
      loop.KillTimer(kTimerDiagnostics);
      loop.KillTimer(kTimerWaitForDevices);
      if (text == failureText) {
        // The window's text promises a retry; the console says what comes.
        view.ShowLine("The firmware update failed for good. The tool ends in " +
                      std::to_string(kExitCountdownTicks) + " seconds.");
        return;
      }
      if (text == repairFailedText && launch.yes) return;  // said when the run ends below
      if (text == readyText && launch.yes) {
        // Nobody is asked to click: --yes presses Start.
        view.ShowLine("Starting the firmware update (--yes).");
        return;
      }
      view.ShowText(text);
      if (text == preparingReceiverText) loop.SetTimer(kTimerReceiverQuiet, kReceiverQuietMs);
    };

    auto pairingGaveUp = [&] {
      view.ShowLine("The mouse did not pair with the receiver while its pairing lock was open (" +
                    std::to_string(dialog.lockOpenings()) +
                    " times). Its firmware is up to date, but it works through the receiver "
                    "only once it is paired: run arvex-firmware-update again and switch the "
                    "mouse off and on when it asks you to.");
      loop.PostTask([&] {
        if (dialog.OnOK()) closedNotPaired = true;
      });
    };

    loop.SetIdleObserver([&] {
      if (!foreignDeviceSaid && dialog.foreignDevicePaired() && dialog.receiverChecked()) {
        foreignDeviceSaid = true;
        view.ShowLine(
            "The receiver has a device paired that is not the Arvex Tessaro: the receiver is "
            "judged by its own firmware.");
      }
      if (!secondFirmwareSaid && dialog.mouseChecked() && !dialog.mouseUpToDate() &&
          !dialog.bootloaderSeen() && !options().force &&
          dialog.mouseVersion() >= kMouseCurrentFrom) {
        // Its version is this package's, and yet it needs the update: the judgement also
        // looked at the mouse's second firmware.
        secondFirmwareSaid = true;
        view.ShowLine(
            "The mouse's main firmware is current, but its second firmware is older: the mouse "
            "is updated.");
      }
      drawInstructions();
      if (progressChanged) {
        progressChanged = false;
        if (loop.visible(kIdcProgress)) {
          view.ShowProgress(loop.progressLow(), loop.progressHigh(), loop.ProgressPos());
        } else {
          view.HideProgress();
        }
      }
      if (startChanged) {
        startChanged = false;
        const bool shown = loop.visible(kIdcStart);
        if (shown && !startOffered) {
          if (dialog.pairingGaveUp()) {
            // Start now opens the lock again, which needs somebody at the mouse.
            if (launch.yes) {
              pairingGaveUp();
            } else {
              view.ShowLine("Press Enter to open the pairing lock again.");
            }
          } else if (launch.yes && dialog.state() == DialogState::Ready) {
            loop.PostTask([&] {
              if (loop.visible(kIdcStart) && dialog.state() == DialogState::Ready) {
                dialog.OnStartClicked();
              }
            });
          } else {
            view.ShowLine("Press Enter to start.");
          }
        }
        startOffered = shown;
      }
      if (closeChanged) {
        closeChanged = false;
        const bool shown = loop.visible(kIdcClose);
        if (shown && !closeOffered) {
          // Close is offered only once the devices are up to date, and nothing is left to
          // do then: the console closes by itself. The outcome is settled here, whatever
          // state late receiver events move the dialog to before the close runs.
          loop.PostTask([&] {
            if (dialog.OnOK()) closedUpToDate = true;
          });
        }
        closeOffered = shown;
      }
    });

    InputThread input(
        loop, signalFd,
        [&] {
          if (loop.visible(kIdcStart)) dialog.OnStartClicked();
        },
        [&](int signal) {
          if (dialog.OnCancel()) {
            interruptedBy = signal;
          } else {
            view.EndProgressLine();
            // Also for a hang-up: the terminal may be gone, the update goes on all the same.
            std::fprintf(stderr, "The update is running and cannot be interrupted now.\n");
          }
        });

    dialog.OnInitDialog();
    int result = loop.Run();
    view.EndProgressLine();
    if (loop.quit()) {
      code = FinalErrorShown() ? kExitFailure : result;
    } else if (closedUpToDate || dialog.state() == DialogState::UpToDate) {
      code = kExitUpToDate;
    } else if (closedNotPaired) {
      code = kExitNotPaired;
    } else if (waitRanOut) {
      code = kExitNoDevice;
    } else {
      code = kExitSignalBase + interruptedBy;
    }
    code = report.Finish(code);
  }
  for (const std::string& line : report.SummaryLines()) view.ShowLine(line);
  if (launch.json) {
    std::fputs(RunJson(report, simulated).c_str(), stdout);
    std::fflush(stdout);
  }
  if (signalFd >= 0) ::close(signalFd);
  // In the tool the interrupts stay blocked: the library's shutdown still follows, and a
  // late Ctrl-C must not end the process in the middle of it.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return code;
}

}  // namespace app::console
