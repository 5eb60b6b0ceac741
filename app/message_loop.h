// A toolkit-free window for the dialog: a message queue, timers and the state of the
// controls. The console frontend runs it on the steady clock; tests run it on virtual
// time, so a ten-second countdown takes no real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_window.h"

namespace app {

class MessageLoop : public IDialogWindow {
 public:
  // Milliseconds on the loop's clock.
  using NowFn = std::function<int64_t()>;
  // `now` defaults to the steady clock.
  explicit MessageLoop(NowFn now = {});
  ~MessageLoop() override;

  void SetHandler(IDialogHandler* handler) { handler_ = handler; }
  // Called after a control changed (text, visibility, progress); the console draws then.
  void SetChangeObserver(std::function<void(int id)> observer) { observer_ = std::move(observer); }
  // Called by Run() each time the queued messages and due timers have all run, before it
  // waits: what the controls show then has settled (a text set and replaced within one
  // burst of messages was never true for long).
  void SetIdleObserver(std::function<void()> observer) { idle_ = std::move(observer); }

  // Queues a task to run on the loop's thread in message order. Safe from any thread.
  void PostTask(std::function<void()> task);

  // Runs the queued messages and the due timers until none is left. Returns how many ran.
  size_t RunReady();
  // Blocks (real time) until a message is queued, the next timer is due, or `maxWaitMs`.
  void WaitForWork(int64_t maxWaitMs);
  // Runs until the dialog ends; returns the dialog's result or the quit code.
  int Run();

  bool finished() const { return finished_; }
  bool quit() const { return quit_; }
  int result() const { return result_; }
  std::optional<int64_t> NextTimerDue() const;
  bool HasQueued() const;
  bool TimerRunning(uint32_t id) const { return timers_.count(id) != 0; }
  int64_t now() const { return now_(); }

  // Control state, as a frontend or a test sees it.
  std::string caption() const { return caption_; }
  std::string text(int id) const;
  bool visible(int id) const;
  const std::vector<std::string>& listLines(int id) const;
  int progressLow() const { return progressLow_; }
  int progressHigh() const { return progressHigh_; }

  // IDialogWindow
  void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void SetTimer(uint32_t id, uint32_t periodMs) override;
  void KillTimer(uint32_t id) override;
  void SetCaption(const std::string& text) override;
  void SetControlText(int id, const std::string& text) override;
  void AddListLine(int id, const std::string& text) override;
  void ShowControl(int id, bool show) override;
  bool IsControlVisible(int id) const override { return visible(id); }
  void SetProgressRange(int low, int high) override;
  void SetProgressPos(int pos) override;
  int ProgressPos() const override { return progressPos_; }
  void SetProgressStep(int step) override { progressStep_ = step; }
  void EndDialog(int result) override;
  void Quit(int exitCode) override;

 private:
  struct Timer {
    int64_t due;
    uint32_t period;
  };
  bool RunOneMessage();
  bool RunOneTimer();
  void Changed(int id);

  NowFn now_;
  IDialogHandler* handler_ = nullptr;
  std::function<void(int)> observer_;
  std::function<void()> idle_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;

  std::map<uint32_t, Timer> timers_;
  std::string caption_;
  std::map<int, std::string> texts_;
  std::map<int, bool> visible_;
  std::map<int, std::vector<std::string>> lists_;
  int progressLow_ = 0;
  int progressHigh_ = 100;
  int progressPos_ = 0;
  int progressStep_ = 10;
  bool finished_ = false;
  bool quit_ = false;
  int result_ = 0;
};

// A MessageLoop on virtual time for tests: Advance() moves the clock and fires the timers
// that fall due on the way, in order, running the messages they post.
class ManualLoop : public MessageLoop {
 public:
  ManualLoop() : MessageLoop([this] { return virtualNow_; }) {}
  void Advance(int64_t ms);

 private:
  int64_t virtualNow_ = 0;
};

}  // namespace app
