// The update dialog's window in Qt Widgets: template 102's controls at their places, laid
// out in dialog units converted with the dialog font's metrics.
#pragma once

#include <QDialog>
#include <QFont>
#include <map>
#include <memory>

#include "app/dialog_window.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

namespace app {
class CArvexDFUDlg;
}

namespace app::qt {

class QtDialogWindow : public QDialog, public IDialogWindow {
  Q_OBJECT

 public:
  explicit QtDialogWindow(QWidget* parent = nullptr);
  ~QtDialogWindow() override;

  // The dialog that receives messages, timers and the button and close actions.
  void SetDialog(CArvexDFUDlg* dialog) { dialog_ = dialog; }
  // Presses Start by itself when the update is offered; ends the run when the mouse did
  // not pair (Start would open the lock again with nobody at the mouse).
  void SetAutoStart(bool autoStart) { autoStart_ = autoStart; }
  QWidget* control(int id) const;
  bool quitRequested() const { return quit_; }

  // IDialogWindow
  void PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void SetTimer(uint32_t id, uint32_t periodMs) override;
  void KillTimer(uint32_t id) override;
  void SetCaption(const std::string& text) override;
  void SetControlText(int id, const std::string& text) override;
  void AddListLine(int id, const std::string& text) override;
  void ShowControl(int id, bool show) override;
  bool IsControlVisible(int id) const override;
  void SetProgressRange(int low, int high) override;
  void SetProgressPos(int pos) override;
  int ProgressPos() const override;
  void SetProgressStep(int step) override { step_ = step; }
  void EndDialog(int result) override;
  void Quit(int exitCode) override;

  // Pixels of a rectangle given in dialog units, for the dialog's font.
  static QRect DialogUnitsToPixels(const QFont& font, int x, int y, int w, int h);

 public slots:
  void accept() override;
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Place(QWidget* widget, int id, int x, int y, int w, int h);

  CArvexDFUDlg* dialog_ = nullptr;
  std::map<int, QWidget*> controls_;
  std::map<uint32_t, std::unique_ptr<QTimer>> timers_;
  QProgressBar* progress_ = nullptr;
  QListWidget* releaseNotes_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* close_ = nullptr;
  QFont bold_;
  int step_ = 10;
  bool autoStart_ = false;
  bool quit_ = false;
};

}  // namespace app::qt
