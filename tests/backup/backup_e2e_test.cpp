// The mouse update end to end on the simulated mouse, with the tool's profile backup and
// companion handling: the user's settings are the same after the update as before, also
// when writing them back fails once and the next run has to.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/devio_profile_backup.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/linux_companion.h"
#include "app/message_loop.h"
#include "app/options.h"
#include "app/package_identity.h"
#include "app/profile_backup_store.h"
#include "app/simulation.h"
#include "devio/cdevio.h"
#include "platform/registry.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"
#include "tests/backup/mouse_settings.h"

namespace {

using S = app::DialogState;
namespace reg = platform::registry;

class BackupE2eTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    devio::cdevio().reset_for_testing();
    app::SimulationSetup setup;  // the receiver current, with the mouse paired
    setup.receiver.config.firmware = sim::kCurrentReceiverFirmware;
    sim_ = std::make_unique<app::Simulation>(setup);
    SetFaults(false);
  }
  void TearDown() override {
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    app_test::FreshReceiverEngine();
    sim_.reset();
    TempHome::TearDown();
  }

  void SetFaults(bool refuseSettingChanges) {
    sim::MouseFaults f;
    f.latency = std::chrono::microseconds(0);
    f.refuseSettingChanges = refuseSettingChanges;
    sim_->mouse().setFaults(f);
  }

  // One run of the tool: the dialog with the tool's drivers until it shows that the
  // devices are up to date, then closed as the user would. Timers run on virtual time.
  S RunAndClose() {
    app::options() = app::Options();
    int64_t now = 0;
    app::MessageLoop loop([&] { return now; });
    app::DevioMouseDriver mouse(
        []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
    app::DevioProfileBackup backup([&mouse] { return mouse.mouse(); });
    auto companion = app::LinuxCompanion::ForSimulatedHardware();
    app_test::FreshReceiverEngine(sim_->sharedBackend());  // each run is a process of its own
    app::RovaReceiverDriver receiver;
    app::CArvexDFUDlg dialog(loop, {&mouse, &backup, companion.get(), &receiver});
    loop.SetHandler(&dialog);
    dialog.OnInitDialog();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastWork = std::chrono::steady_clock::now();
    bool started = false;
    while (dialog.state() != S::UpToDate && !loop.quit() && !loop.finished()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "stuck in state " << dialog.state();
        break;
      }
      if (!started && loop.visible(app::kIdcStart)) {
        started = true;
        dialog.OnStartClicked();
      }
      if (loop.RunReady() > 0) {
        lastWork = std::chrono::steady_clock::now();
        continue;
      }
      loop.WaitForWork(2);
      auto due = loop.NextTimerDue();
      // Virtual time moves only once both devices are judged: the receiver engine announces
      // the receiver's mouse on its own threads, which a busy machine can hold up for longer
      // than the pause, and the paired mouse's wait must not run out before.
      const bool judged = dialog.mouseChecked() && dialog.receiverChecked();
      if (due && judged &&
          std::chrono::steady_clock::now() - lastWork > std::chrono::milliseconds(300)) {
        now = *due;
        lastWork = std::chrono::steady_clock::now();
      }
    }
    const S reached = dialog.state();
    EXPECT_TRUE(dialog.OnOK());
    // The next run is another process: a library of its own.
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    return reached;
  }

  static bool KeyExists() {
    reg::Key key;
    return reg::Key::open(reg::Hive::CurrentUser, app::RegistryKeyPath(), key) == reg::kSuccess;
  }

  std::unique_ptr<app::Simulation> sim_;
};

TEST_F(BackupE2eTest, SettingsAreTheSameAfterTheUpdateAsBefore) {
  const backuptest::MouseSettings before = backuptest::Personalise(sim_->mouse());
  EXPECT_EQ(RunAndClose(), S::UpToDate);
  EXPECT_EQ((sim_->mouse().mainFirmware()), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(backuptest::ReadSettings(sim_->mouse()), before);
  EXPECT_FALSE(KeyExists()) << "the key is removed when the dialog closes";
}

TEST_F(BackupE2eTest, SettingsTheUpdateCouldNotWriteBackAreWrittenByTheNextRun) {
  const backuptest::MouseSettings before = backuptest::Personalise(sim_->mouse());
  // The mouse refuses changes of its settings after the update, until the next run.
  SetFaults(true);
  EXPECT_EQ(RunAndClose(), S::UpToDate);
  EXPECT_EQ((sim_->mouse().mainFirmware()), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_NE(backuptest::ReadSettings(sim_->mouse()), before);
  EXPECT_TRUE(app::profile_backup_store::Stored()) << "the backup waits for the next run";

  SetFaults(false);
  EXPECT_EQ(RunAndClose(), S::UpToDate);
  EXPECT_EQ(backuptest::ReadSettings(sim_->mouse()), before);
  EXPECT_FALSE(KeyExists());
}

}  // namespace
