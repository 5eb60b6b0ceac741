/*
 * Implements IDialogWindow on a QDialog. The constructor builds the labels, release-note list,
 * progress bar and buttons, places them by dialog units and records them in controls_ by id.
 * Posted messages, timers, button clicks, Return, Escape and window close are all routed to the
 * CArvexDFUDlg given through SetDialog. Until that is set, each of these is dropped by the dialog_
 * null checks.
 */
#include "app/ui/qt/qt_dialog.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"

// The icons live in a static library: register them before the first use.
static void InitIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace app::qt {

QRect QtDialogWindow::DialogUnitsToPixels(const QFont& font, int x, int y, int w, int h) {
  // Horizontal base unit: the average width of the Latin letters, rounded as the dialog
  // manager rounds it; vertical: the font's height. 4 and 8 dialog units make one each.
  QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Average letter width, halved with rounding: 312 px of letters gives 312/26 = 12, then (12 +
  // 1)/2 = 6 px.
  const int baseX = (letters / 26 + 1) / 2;
  const int baseY = metrics.height();
  // With baseX 6, px(4) = (24 + 2)/4 = 6 and px(401) = (2406 + 2)/4 = 602; with a 16 px font
  // height, py(8) = (128 + 4)/8 = 16.
  auto px = [baseX](int dlu) { return (dlu * baseX + 2) / 4; };
  auto py = [baseY](int dlu) { return (dlu * baseY + 4) / 8; };
  return QRect(px(x), py(y), px(w), py(h));
}

QtDialogWindow::QtDialogWindow(QWidget* parent) : QDialog(parent) {
  InitIconResources();
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowIcon(QIcon(":/icons/arvex-128.png"));

  // All widgets are children of the window, so Qt deletes them with it.
  auto* intro = new QLabel(this);
  auto* note = new QLabel(this);
  auto* picture = new QLabel(this);
  auto* releaseLabel = new QLabel(this);
  releaseNotes_ = new QListWidget(this);
  auto* instructions = new QLabel(this);
  progress_ = new QProgressBar(this);
  auto* countdown = new QLabel(this);
  close_ = new QPushButton(this);
  start_ = new QPushButton(this);

  for (QLabel* label : {intro, note, instructions}) {
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  releaseNotes_->setSelectionMode(QAbstractItemView::NoSelection);
  releaseNotes_->setFocusPolicy(Qt::NoFocus);
  releaseNotes_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  // With auto-default off, Return never reaches a button through QDialog's default-button
  // handling; keyPressEvent chooses the button instead.
  close_->setAutoDefault(false);
  start_->setAutoDefault(false);

  bold_ = instructions->font();
  bold_.setWeight(QFont::Bold);
  instructions->setFont(bold_);
  countdown->setFont(bold_);

  const QPixmap product(":/icons/arvex-130.png");
  picture->setPixmap(product.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  // Progress and countdown share a row, and Close and Start share one rectangle; the dialog
  // decides which one is visible.
  Place(intro, kIdcIntro, 131, 15, 259, 25);
  Place(note, kIdcNote, 131, 50, 259, 25);
  Place(picture, kIdcPicture, 7, 7, 21, 20);
  picture->resize(128, 128);  // a picture control takes the size of its icon
  Place(releaseLabel, kIdcReleaseLabel, 16, 90, 369, 8);
  Place(releaseNotes_, kIdcReleaseNotes, 16, 103, 369, 43);
  Place(instructions, kIdcInstructions, 16, 160, 369, 50);
  Place(progress_, kIdcProgress, 16, 223, 369, 11);
  Place(countdown, kIdcCountdown, 14, 217, 115, 15);
  Place(close_, kIdcClose, 280, 217, 110, 17);
  Place(start_, kIdcStart, 280, 217, 110, 17);
  // The fixed size comes from the same font metrics, so the window scales with the font the way
  // the controls do.
  setFixedSize(DialogUnitsToPixels(font(), 0, 0, 401, 242).size());

  // These start hidden; the dialog shows them through ShowControl.
  for (int id : {kIdcProgress, kIdcCountdown, kIdcClose, kIdcStart}) control(id)->hide();

  connect(start_, &QPushButton::clicked, this, [this] {
    if (dialog_ != nullptr) dialog_->OnStartClicked();
  });
  connect(close_, &QPushButton::clicked, this, [this] {
    if (dialog_ != nullptr) dialog_->OnOK();
  });
}

QtDialogWindow::~QtDialogWindow() = default;

void QtDialogWindow::Place(QWidget* widget, int id, int x, int y, int w, int h) {
  widget->setGeometry(DialogUnitsToPixels(font(), x, y, w, h));
  controls_[id] = widget;
}

QWidget* QtDialogWindow::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Queued: the handler runs on a later turn of the event loop, never inside the caller's stack.
void QtDialogWindow::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  QMetaObject::invokeMethod(
      this,
      [this, message, wParam, lParam] {
        if (dialog_ != nullptr) dialog_->OnMessage(message, wParam, lParam);
      },
      Qt::QueuedConnection);
}

void QtDialogWindow::SetTimer(uint32_t id, uint32_t periodMs) {
  // One QTimer per id, created on first use; start() restarts it with the new period and it keeps
  // repeating until KillTimer or EndDialog.
  auto& timer = timers_[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    connect(timer.get(), &QTimer::timeout, this, [this, id] {
      if (dialog_ != nullptr) dialog_->OnTimer(id);
    });
  }
  timer->start(static_cast<int>(periodMs));
}

void QtDialogWindow::KillTimer(uint32_t id) {
  auto it = timers_.find(id);
  // An id never set is ignored; a stopped timer is kept so that SetTimer can reuse it.
  if (it != timers_.end()) it->second->stop();
}

void QtDialogWindow::SetCaption(const std::string& text) {
  setWindowTitle(QString::fromStdString(text));
}

void QtDialogWindow::SetControlText(int id, const std::string& text) {
  const QString qtext = QString::fromStdString(text);
  // Only labels and push buttons take text; the list and the progress bar ignore this call.
  if (auto* label = qobject_cast<QLabel*>(control(id))) {
    label->setText(qtext);
  } else if (auto* button = qobject_cast<QPushButton*>(control(id))) {
    button->setText(qtext);
  }
}

void QtDialogWindow::AddListLine(int id, const std::string& text) {
  if (id == kIdcReleaseNotes) releaseNotes_->addItem(QString::fromStdString(text));
}

void QtDialogWindow::ShowControl(int id, bool show) {
  QWidget* widget = control(id);
  if (widget == nullptr) return;
  const bool wasShown = !widget->isHidden();
  widget->setVisible(show);
  // Auto-start reacts only when Start goes from hidden to shown, so repeated show calls don't
  // queue repeated presses.
  if (id == kIdcStart && show && !wasShown && autoStart_) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Checked again when the queued call runs, because Start may have been hidden or the
          // state changed since it was shown.
          if (start_->isHidden() || dialog_ == nullptr) return;
          if (dialog_->state() == DialogState::Ready) {
            start_->click();
          } else if (dialog_->pairingGaveUp()) {
            // Start would open the pairing lock again, for ever with nobody at the mouse:
            // the unattended run ends here (the firmware is done, the pairing is not).
            dialog_->OnOK();
          }
        },
        Qt::QueuedConnection);
  }
}

bool QtDialogWindow::IsControlVisible(int id) const {
  QWidget* widget = control(id);
  return widget != nullptr && !widget->isHidden();
}

void QtDialogWindow::SetProgressRange(int low, int high) {
  progress_->setRange(low, high);
}

void QtDialogWindow::SetProgressPos(int pos) {
  // Clamped to the current range: with 0–100, a position of 130 is set as 100 and -5 as 0.
  progress_->setValue(std::max(progress_->minimum(), std::min(pos, progress_->maximum())));
}

int QtDialogWindow::ProgressPos() const {
  return progress_->value();
}

void QtDialogWindow::EndDialog(int result) {
  // Stopping every timer first keeps a timer from reaching the dialog after it has ended.
  for (auto& [id, timer] : timers_) timer->stop();
  done(result);
}

void QtDialogWindow::Quit(int exitCode) {
  // Stored for quitRequested, which distinguishes Quit from a plain EndDialog.
  quit_ = true;
  EndDialog(exitCode);
}

void QtDialogWindow::accept() {
  // Overridden so that neither path closes the window directly; QDialog's Escape reaches reject,
  // and the dialog decides through OnCancel.
  if (dialog_ != nullptr) dialog_->OnOK();
}

void QtDialogWindow::reject() {
  if (dialog_ != nullptr) dialog_->OnCancel();
}

void QtDialogWindow::closeEvent(QCloseEvent* event) {
  // The dialog decides; when it accepts, EndDialog hides the window.
  event->ignore();
  if (dialog_ != nullptr) dialog_->OnCancel();
}

void QtDialogWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Return presses the focused button, else the one shown: Start is the default button,
    // and Return must not close the window in its place.
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (button == nullptr || button->isHidden()) button = !start_->isHidden() ? start_ : close_;
    if (!button->isHidden()) {
      button->click();
    } else {
      // Neither button is shown: Return goes to the dialog's OK handling.
      accept();
    }
    return;
  }
  // Other keys, Escape included, keep QDialog's handling.
  QDialog::keyPressEvent(event);
}

}  // namespace app::qt
