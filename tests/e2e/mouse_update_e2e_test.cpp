/*
 * Runs the firmware update dialog end to end on a simulated mouse and receiver, through the real
 * mouse and receiver drivers and the device library. Each test first builds the simulation with
 * Simulate, then Run drives the dialog's message loop until a wanted state, clicking Start once it
 * shows. Run keeps the last instructions text, state and countdown timer in fields that the checks
 * read afterwards. Trace, HasInOrder and Count check the trace log and the recorded path of
 * states.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <functional>
#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/message_loop.h"
#include "app/null_drivers.h"
#include "app/options.h"
#include "app/simulation.h"
#include "app/strings.h"
#include "devio/cdevio.h"
#include "devio/device.h"
#include "devio/os/win32_timeouts.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"
#include "tests/e2e/short_waits.h"

namespace {

using S = app::DialogState;

// One retry and a 20 ms answer timeout, so a device that stays silent is given up quickly; these
// reach the library only when Run subscribes them.
devio::DeviceTimings ShortTimings() {
  devio::DeviceTimings t;
  t.answer_timeout_ms = 20;
  t.retries = 1;
  t.ping_pause_spread_ms = 1;
  return t;
}

class MouseUpdateE2eTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    devio::cdevio().reset_for_testing();
  }
  void TearDown() override {
    // Shuts the library down before resetting it, then restarts the receiver engine with no
    // simulation backend.
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    app_test::FreshReceiverEngine();
    TempHome::TearDown();
  }

  // Runs the dialog until it reaches `endState`, on virtual time for the dialog's timers:
  // they move on only when nothing has happened for a while in real time.
  app::DialogState Run(const std::vector<std::string>& args, app::DialogState endState,
                       bool shortWaits = false, std::function<void()> onTick = {}) {
    app::ParseLaunchOptions(args, app::options());
    // The loop's virtual clock in milliseconds; only the jump further down moves it, always to the
    // next timer's due time.
    int64_t now = 0;
    app::MessageLoop loop([&] { return now; });
    app::DevioMouseDriver mouse(
        []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
    app::RovaReceiverDriver receiver;
    app::NullProfileBackup backup;
    app::NullCompanion companion;
    e2e::ShortWaits shorten(ShortTimings());
    if (shortWaits) {
      shorten.subscribe(devio::cdevio().shared_ptr(), devio::Delivery::Immediate);
    }

    app::CArvexDFUDlg dialog(loop, {&mouse, &backup, &companion, &receiver});
    states_.clear();
    // Records every state entered, in order, for HasInOrder.
    dialog.SetStateObserver(
        [this](app::DialogState, app::DialogState to) { states_.push_back(to); });
    loop.SetHandler(&dialog);
    dialog.OnInitDialog();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastWork = std::chrono::steady_clock::now();
    bool started = false;
    // Ends on the wanted state, when the loop quits or finishes, or with a failure after 60 real
    // seconds.
    while (dialog.state() != endState && !loop.quit() && !loop.finished()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "stuck in state " << dialog.state();
        break;
      }
      if (onTick) onTick();
      // Start is clicked once, the first time its button shows.
      if (!started && loop.visible(app::kIdcStart)) {
        started = true;
        dialog.OnStartClicked();
      }
      // While work is ready, virtual time stays put and the quiet clock restarts.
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
      // Example: a timer due at 5000, both devices judged and more than 300 ms of real quiet, so
      // now becomes 5000; resetting lastWork means the next jump needs another 300 ms of quiet.
      if (due && judged &&
          std::chrono::steady_clock::now() - lastWork > std::chrono::milliseconds(300)) {
        now = *due;
        lastWork = std::chrono::steady_clock::now();
      }
    }
    finalText_ = loop.text(app::kIdcInstructions);
    finalState_ = dialog.state();
    countdownRunning_ = loop.TimerRunning(app::kTimerExitCountdown);
    return finalState_;
  }

  std::string Trace() {
    // Closes the trace log before the whole file is read.
    app::CloseTraceLog();
    std::ifstream in(documents_ / "ArvexFirmwareUpdate.log");
    std::stringstream s;
    s << in.rdbuf();
    // The log is UTF-16LE; every line we look for is ASCII.
    std::string text;
    for (char c : s.str()) {
      // Dropping NULs and non-ASCII bytes turns the UTF-16LE pair 'O','\0' into "O".
      if (c != '\0' && static_cast<unsigned char>(c) < 0x80) text += c;
    }
    return text;
  }

  // A subsequence check: other states may come in between, so recorded {Start, Check,
  // EnterBootloader} matches wanted {Start, EnterBootloader}; an empty list always matches.
  bool HasInOrder(const std::vector<app::DialogState>& wanted) const {
    size_t i = 0;
    for (auto s : states_) {
      if (i < wanted.size() && s == wanted[i]) ++i;
    }
    return i == wanted.size();
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one past each hit, so overlapping hits count: "aa" occurs 3 times in
    // "aaaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The mouse at old firmware on its cable; the receiver current, with the mouse paired.
  void Simulate(sim::MouseFaults faults = {}) {
    app::SimulationSetup setup;
    setup.mouseFaults = faults;
    // Latency is zero whatever faults the caller passed.
    setup.mouseFaults.latency = std::chrono::microseconds(0);
    setup.receiver.config.firmware = sim::kCurrentReceiverFirmware;
    sim_ = std::make_unique<app::Simulation>(setup);
    // The receiver engine works on the same backend as this simulation.
    app_test::FreshReceiverEngine(sim_->sharedBackend());
  }

  std::unique_ptr<app::Simulation> sim_;
  std::string finalText_;
  app::DialogState finalState_ = app::DialogState::Check;
  std::vector<app::DialogState> states_;
  bool countdownRunning_ = false;
};

TEST_F(MouseUpdateE2eTest, OldMouseIsUpdatedAndReportsTheNewVersion) {
  Simulate();
  EXPECT_EQ(Run({}, S::UpToDate), S::UpToDate);
  EXPECT_EQ(finalText_, "Your device is up to date.");
  EXPECT_TRUE(HasInOrder({S::Start, S::EnterBootloader, S::SendFirstImage, S::SendSecondImage,
                          S::AwaitMouseRestart, S::RestoreProfiles}))
      << Trace().substr(0, 4000);
  EXPECT_EQ((sim_->mouse().mainFirmware()), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_FALSE(sim_->mouse().inBootloader());
  // The library is shut down before the simulation it talks to is destroyed.
  devio::cdevio().shutdown();
  sim_.reset();
}

TEST_F(MouseUpdateE2eTest, OneSimulatedFailureIsRetriedAndTheUpdateSucceeds) {
  Simulate();
  // One simulated failure, so the log must show exactly one simulated failure and one retry.
  EXPECT_EQ(Run({"/FAILMOUSE=1"}, S::UpToDate), S::UpToDate);
  const std::string trace = Trace();
  EXPECT_EQ(Count(trace, "-- Simulate mouse DFU failure"), 1) << trace.substr(0, 4000);
  EXPECT_EQ(Count(trace, "CArvexDFUDlg::RetryDfu"), 1);
  EXPECT_EQ((sim_->mouse().mainFirmware()), (sim::BcdVersion{0x0303, 0x0021}));
  devio::cdevio().shutdown();
  sim_.reset();
}

// Once in its bootloader the mouse takes no report any more: every write times out.
TEST_F(MouseUpdateE2eTest, MouseThatNeverAnswersEndsInTheFailureState) {
  Simulate();
  // Writes time out after 20 ms here; the last line sets the value back to 0.
  devio::set_win32_write_timeout_for_testing(std::chrono::milliseconds(20));
  bool deaf = false;
  EXPECT_EQ(Run({}, S::Failed, true,
                [&] {
                  // Checked on every loop turn: once the mouse is in its bootloader, the next 2^30
                  // writes hang, more than the run can make.
                  if (!deaf && sim_->mouse().inBootloader()) {
                    deaf = true;
                    sim_->backend().hangNextWrites(1 << 30);
                  }
                }),
            S::Failed);
  EXPECT_EQ(finalText_, app::LoadText(app::kTextFailure));
  EXPECT_TRUE(countdownRunning_);  // the process ends by itself after the countdown
  EXPECT_TRUE(app::FinalErrorShown());
  const std::string trace = Trace();
  // Retries and failed bootloader entries together must come to five.
  EXPECT_EQ(Count(trace, "CArvexDFUDlg::RetryDfu") + Count(trace, "onBootloaderEntryFailed"), 5)
      << trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
  // Faults are cleared before the library shuts down.
  sim_->backend().clearFaults();
  devio::cdevio().shutdown();
  sim_.reset();
  devio::set_win32_write_timeout_for_testing(std::chrono::milliseconds(0));
}

}  // namespace
