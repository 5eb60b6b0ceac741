// The window behind the update dialog, as the state machine sees it. The Qt and console
// frontends implement it; tests use a message loop on virtual time.
#pragma once

#include <cstdint>
#include <string>

namespace app {

// What the window delivers to the dialog, always on the dialog's thread.
class IDialogHandler {
 public:
  virtual ~IDialogHandler() = default;
  virtual void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  virtual void OnTimer(uint32_t id) = 0;
};

class IDialogWindow {
 public:
  virtual ~IDialogWindow() = default;

  // Queues a message for the dialog's thread. The only call that is safe from any thread.
  virtual void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;

  // Starts (or restarts) a repeating timer; OnTimer(id) every `periodMs`.
  virtual void SetTimer(uint32_t id, uint32_t periodMs) = 0;
  virtual void KillTimer(uint32_t id) = 0;

  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void AddListLine(int id, const std::string& text) = 0;
  virtual void ShowControl(int id, bool show) = 0;
  virtual bool IsControlVisible(int id) const = 0;

  // The progress bar (control 1000).
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgressPos(int pos) = 0;
  virtual int ProgressPos() const = 0;
  virtual void SetProgressStep(int step) = 0;

  // Ends the modal dialog with a result.
  virtual void EndDialog(int result) = 0;
  // Ends the process's message loop with an exit code (the dialog is gone with it).
  virtual void Quit(int exitCode) = 0;
};

}  // namespace app
