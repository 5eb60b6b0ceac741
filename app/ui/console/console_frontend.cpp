#include "app/ui/console/console_frontend.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/dialog_ids.h"
#include "app/message_loop.h"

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
  EndProgressLine();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ConsoleView::ShowProgress(int low, int high, int pos) {
  std::fprintf(out_, "\r%s", ProgressBar(low, high, pos).c_str());
  std::fflush(out_);
  progressOpen_ = true;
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
              std::function<void()> onInterrupt)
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
        if (::read(signalFd_, &info, sizeof info) == sizeof info) loop_.PostTask(onInterrupt_);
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
  std::function<void()> onInterrupt_;
  std::thread thread_;
};

}  // namespace

namespace {

sigset_t InterruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

sigset_t BlockInterrupts() {
  const sigset_t signals = InterruptSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  return previous;
}

int RunConsole(const LaunchOptions& launch, DialogDrivers drivers) {
  // The tool has blocked the interrupts since start-up; a caller that has not still gets
  // them through the signalfd for as long as the console runs.
  const sigset_t previous = BlockInterrupts();
  const sigset_t signals = InterruptSignals();
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  MessageLoop loop;
  ConsoleView view(stdout);
  int code;
  {
    CArvexDFUDlg dialog(loop, drivers);
    loop.SetHandler(&dialog);
    bool startOffered = false;
    bool closedUpToDate = false;
    loop.SetChangeObserver([&](int id) {
      if (id == kIdcInstructions) {
        view.ShowText(loop.text(kIdcInstructions));
      } else if (id == kIdcProgress) {
        if (loop.visible(kIdcProgress)) {
          view.ShowProgress(loop.progressLow(), loop.progressHigh(), loop.ProgressPos());
        } else {
          view.EndProgressLine();
        }
      } else if (id == kIdcStart) {
        bool shown = loop.visible(kIdcStart);
        if (shown && !startOffered) {
          if (launch.yes) {
            loop.PostTask([&] {
              if (loop.visible(kIdcStart)) dialog.OnStartClicked();
            });
          } else {
            view.EndProgressLine();
            std::printf("Press Enter to start.\n");
            std::fflush(stdout);
          }
        }
        startOffered = shown;
      } else if (id == kIdcClose && loop.visible(kIdcClose)) {
        // Close is offered only once the devices are up to date, and nothing is left to do
        // then: the console closes by itself. The outcome is settled here, whatever state
        // late receiver events move the dialog to before the close runs.
        loop.PostTask([&] {
          if (dialog.OnOK()) closedUpToDate = true;
        });
      }
    });

    InputThread input(
        loop, signalFd,
        [&] {
          if (loop.visible(kIdcStart)) dialog.OnStartClicked();
        },
        [&] {
          if (!dialog.OnCancel()) {
            view.EndProgressLine();
            std::fprintf(stderr, "The update is running and cannot be interrupted now.\n");
          }
        });

    dialog.OnInitDialog();
    int result = loop.Run();
    view.EndProgressLine();
    if (loop.quit()) {
      code = FinalErrorShown() ? kExitFailure : result;
    } else {
      code = closedUpToDate || dialog.state() == DialogState::UpToDate ? kExitUpToDate
                                                                       : kExitInterrupted;
    }
  }
  if (signalFd >= 0) ::close(signalFd);
  // In the tool the interrupts stay blocked: the library's shutdown still follows, and a
  // late Ctrl-C must not end the process in the middle of it.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return code;
}

}  // namespace app::console
