#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <filesystem>

#include "app/dialog_ids.h"
#include "app/exit_codes.h"
#include "app/null_drivers.h"
#include "app/ui/qt/qt_dialog.h"
#include "app/ui/qt/qt_frontend.h"
#include "fake_drivers.h"
#include "fake_resources.h"
#include "test_env.h"

namespace app {
namespace {

class QtDialogTest : public app_test::TempHome {
 protected:
  NullMouseDriver mouse_;
  NullProfileBackup backup_;
  NullCompanion companion_;
  NullReceiverDriver receiver_;
  app_test::FakeResources resources_;
};

QString Text(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text();
  return {};
}

TEST_F(QtDialogTest, ShowsTheStartTextsWithButtonsHidden) {
  qt::QtDialogWindow window;
  CArvexDFUDlg dialog(window, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, Options(),
                      resources_.Finder());
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  window.show();
  QApplication::processEvents();

  EXPECT_EQ(window.windowTitle().toStdString(), LoadText(kTextCaption));
  EXPECT_EQ(Text(window.control(kIdcIntro)).toStdString(), LoadText(kTextIntro));
  EXPECT_EQ(Text(window.control(kIdcInstructions)).toStdString(), LoadText(kTextConnect));
  EXPECT_FALSE(window.control(kIdcStart)->isVisible());
  EXPECT_FALSE(window.control(kIdcClose)->isVisible());
  EXPECT_FALSE(window.control(kIdcProgress)->isVisible());
  EXPECT_TRUE(window.control(kIdcInstructions)->isVisible());
  EXPECT_TRUE(window.control(kIdcInstructions)->font().bold());
  EXPECT_EQ(qobject_cast<QListWidget*>(window.control(kIdcReleaseNotes))->count(), 1);
  EXPECT_EQ(window.control(kIdcPicture)->size(), QSize(128, 128));
  // The template's layout: the intro sits right of the picture, the buttons at the foot.
  EXPECT_GT(window.control(kIdcIntro)->x(), window.control(kIdcPicture)->geometry().right());
  EXPECT_LT(window.control(kIdcStart)->geometry().bottom(), window.height());
  EXPECT_GT(window.width(), window.height());

  // No mouse: Escape closes.
  window.reject();
  EXPECT_EQ(window.result(), kIdCancel);
  EXPECT_FALSE(window.isVisible());

  if (const char* shot = std::getenv("ARVEX_SCREENSHOT")) window.grab().save(shot);
}

TEST_F(QtDialogTest, GermanLocaleGivesGermanTexts) {
  SetLanguageForTesting(0);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_DE.UTF-8", 1);
  qt::QtDialogWindow window;
  CArvexDFUDlg dialog(window, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, Options(),
                      resources_.Finder());
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  window.show();
  QApplication::processEvents();
  unsetenv("LANG");
  EXPECT_EQ(window.windowTitle().toStdString(), "Kestova Arvex Tessaro Update-Tool 1.3.21");
  EXPECT_EQ(Text(window.control(kIdcStart)).toStdString(), "Starten");
  EXPECT_EQ(Text(window.control(kIdcInstructions)).left(28).toStdString(),
            "Bitte stecken Sie den Wirele");
  if (const char* shot = std::getenv("ARVEX_SCREENSHOT_DE")) window.grab().save(shot);
}

TEST_F(QtDialogTest, PostedMessagesAndTimersRunOnTheEventLoop) {
  qt::QtDialogWindow window;
  CArvexDFUDlg dialog(window, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, Options(),
                      resources_.Finder());
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  window.PostMessage(kMsgSwitchState, Number(DialogState::Ready), 0);
  EXPECT_EQ(dialog.state(), DialogState::Check);
  QApplication::processEvents();
  EXPECT_EQ(dialog.state(), DialogState::Ready);
  EXPECT_TRUE(window.IsControlVisible(kIdcStart));
  EXPECT_EQ(Text(window.control(kIdcInstructions)).toStdString(), LoadText(kTextReady));
}

// After the final failure the window's process ends with 1, as the console's does.
TEST_F(QtDialogTest, FinalFailureEndsWithANonZeroExitCode) {
  resources_.Remove(kFirmwareMainResource);  // the final error at once
  qt::QtDialogWindow window;
  CArvexDFUDlg dialog(window, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, Options(),
                      resources_.Finder());
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  ASSERT_EQ(dialog.state(), DialogState::Failed);
  // The countdown's ticks, as the window's timer delivers them.
  for (int tick = 0; tick < kExitCountdownTicks; ++tick) dialog.OnTimer(kTimerExitCountdown);
  EXPECT_TRUE(window.quitRequested());
  EXPECT_EQ(qt::WindowExitCode(dialog), 1);
}

// Runs the posted messages, and the ones they post in turn.
void Settle() {
  for (int i = 0; i < 8; ++i) QApplication::processEvents();
}

void PressKey(QWidget& window, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(&window, &press);
  QApplication::processEvents();
}

// On the ready screen Return is Start (the default button), not the dialog's OK; Escape
// closes, and the exit code says that nothing was updated.
TEST_F(QtDialogTest, ReturnOnTheReadyScreenPressesStartAndEscapeUpdatesNothing) {
  for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Escape");
    qt::QtDialogWindow window;
    CArvexDFUDlg dialog(window, DialogDrivers{&mouse_, &backup_, &companion_, &receiver_},
                        Options(), resources_.Finder());
    window.SetDialog(&dialog);
    dialog.OnInitDialog();
    window.show();
    window.PostMessage(kMsgSwitchState, Number(DialogState::Ready), 0);
    QApplication::processEvents();
    ASSERT_TRUE(window.IsControlVisible(kIdcStart));
    PressKey(window, key);
    if (key == Qt::Key_Return) {
      EXPECT_TRUE(window.isVisible()) << "the window stays for the update";
      EXPECT_FALSE(window.IsControlVisible(kIdcStart));
      EXPECT_EQ(Text(window.control(kIdcInstructions)).toStdString(),
                LoadText(kTextPreparingMouse));
    } else {
      EXPECT_FALSE(window.isVisible());
      EXPECT_EQ(qt::WindowExitCode(dialog), kExitNotUpdated);
    }
    window.SetDialog(nullptr);
  }
}

// With --yes the window presses Start for the update, but not when Start would only open
// the pairing lock again after the mouse did not pair: the run ends then, and its exit
// code says that the firmware is done and the pairing is not.
TEST_F(QtDialogTest, UnattendedWindowEndsWhenTheMouseDoesNotPair) {
  constexpr EngineHandle kReceiver = 0x11;
  app_test::FakeMouse mouse;
  app_test::FakeReceiver receiver;
  receiver.AddReceiver(kReceiver, ReceiverFirmware{2, 0x34});
  qt::QtDialogWindow window;
  window.SetAutoStart(true);
  CArvexDFUDlg dialog(window, DialogDrivers{&mouse, &backup_, &companion_, &receiver}, Options(),
                      resources_.Finder());
  window.SetDialog(&dialog);
  dialog.OnInitDialog();
  window.show();
  mouse.mouse = true;
  mouse.events->onMouseJudged(0x00030015, true);
  receiver.events->postReceiverSideArrival(kReceiver);
  Settle();
  dialog.OnTimer(kTimerPairedMouse);  // no paired mouse announced
  Settle();
  ASSERT_EQ(dialog.state(), DialogState::EnsurePaired);
  for (int closed = 0; closed < kMaxPairingLockOpenings && window.isVisible(); ++closed) {
    receiver.events->postPairingLockClosed(kReceiver);
    Settle();  // the automatic press is queued as well
  }
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(receiver.lockOpened.size(), static_cast<size_t>(kMaxPairingLockOpenings));
  EXPECT_EQ(qt::WindowExitCode(dialog), kExitNotPaired);
  window.SetDialog(nullptr);
}

// Without a session's runtime folder Qt warns on standard error; the window gives it the
// platform's private one first.
TEST_F(QtDialogTest, NoRuntimeFolderWarningWithoutASession) {
  static std::string warnings;
  auto ask = [] {
    warnings.clear();
    QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
          warnings += text.toStdString() + "\n";
        });
    QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qInstallMessageHandler(previous);
    return warnings;
  };
  const auto open = root_ / "open-runtime";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  for (const char* xdg : {"", open.c_str()}) {
    SCOPED_TRACE(xdg);
    if (*xdg == '\0') {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", xdg, 1);
    }
    EXPECT_NE(ask().find("QStandardPaths"), std::string::npos) << "the warning the fix quiets";
    qt::PrepareRuntimeDir();
    EXPECT_TRUE(qt::PrivateRuntimeDir(std::getenv("XDG_RUNTIME_DIR")));
    EXPECT_EQ(ask(), "");
    // The tool's locks stay in the folder they were in.
    EXPECT_STREQ(std::getenv("ARVEX_RUNTIME_DIR"), (root_ / "ARVEX_RUNTIME_DIR").c_str());
  }
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  // Test discovery runs this without the test's environment: never look for a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
