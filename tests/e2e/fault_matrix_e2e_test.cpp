// The whole update on the simulated devices with one fault at one point of it: a table of
// rows for the mouse (a fault knob struck at bootloader entry, at the first, a middle or the
// last data block, at the restart, during the re-enumeration that follows, or during the
// profile restore) and one for the receiver (a fault knob of the receiver and its
// bootloader). Every row must end in success or in the failure state within a bounded
// virtual time; then a second run of the tool on the same devices brings them to the new
// firmware, and the user's settings are back on the mouse (or still kept for the next run
// after the first, never lost).
//
// The dialog's timers run on virtual time, which moves on only once nothing has happened
// for a while in real time; the library's waits are shortened; the images are small (64 and
// 32 data blocks for the mouse, 64 lines for the receiver) so that a row takes seconds.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "app/profile_backup_store.h"
#include "app/simulation.h"
#include "devio/cdevio.h"
#include "devio/device.h"
#include "devio/named_mutex.h"
#include "devio/os/win32_timeouts.h"
#include "engine/qrp_channel.h"
#include "platform/usb_ids.h"
#include "sim/receiver/receiver_knobs.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"
#include "tests/backup/mouse_settings.h"
#include "tests/e2e/short_waits.h"
#include "tests/e2e/simulated_home.h"
#include "tests/engine/support/receiver_timing.h"
#include "tools/firmware/sample_firmware.h"

extern char** environ;

namespace {

using S = app::DialogState;
using std::chrono::milliseconds;

constexpr int kFirstBlocks = 64;    // data blocks of the mouse's first container
constexpr int kSecondBlocks = 32;   // and of its second
constexpr int kRestoreAnswer = 40;  // an answer in the middle of the profile restore
// A receiver image of 64 lines at the top of the window, trailer included.
constexpr uint16_t kReceiverImageStart = 0x7BF0;
// A run ends within this much virtual time: five attempts at the mouse, each given up
// after its packet time-out, fit well within it.
constexpr int64_t kVirtualBoundMs = 5 * 60 * 1000;
// What happens in real time (the devices, the library, the engine) is over once nothing
// has happened for this long; only then does virtual time move on.
constexpr milliseconds kQuiet{300};
constexpr milliseconds kQuietUnjudged{2000};

// ---- Mouse rows ----

// Where in the update the fault strikes.
enum class Point {
  BootloaderEntry,  // the request that sends the mouse into its bootloader
  FirstBlock,       // the first data block of the first container
  MiddleBlock,      // its middle block
  LastBlock,        // the last data block of the second container
  Restart,          // the restart after the transfer
  Reenumeration,    // the first answer of the mouse back in normal mode
  Restore,          // the profile restore
};

// What goes wrong there.
enum class Knob {
  Unplug,                 // the cable is pulled, and plugged in again a moment later
  Silence,                // the next reports written never complete
  Drop,                   // an answer is lost
  Duplicate,              // an answer comes twice
  Late,                   // an answer comes after the library stopped waiting for it
  Corrupt,                // an answer's result bytes are inverted
  Short,                  // an answer comes as a short report
  Busy,                   // the next commands are refused as busy
  RefuseBlock,            // the block is refused (DFU error status)
  NeverReturn,            // the restart in the bootloader never comes back, until the user replugs
  NeverReturnUnattended,  // nor after that: nobody is there to plug the mouse in again
  LockHeld,               // another process holds the device's lock for a while
};

struct MouseRow {
  const char* name;
  Point point;
  Knob knob;
};

void PrintTo(const MouseRow& row, std::ostream* os) {
  *os << row.name;
}

const MouseRow kMouseRows[] = {
    {"UnplugAtBootloaderEntry", Point::BootloaderEntry, Knob::Unplug},
    {"UnplugAtFirstBlock", Point::FirstBlock, Knob::Unplug},
    {"UnplugAtMiddleBlock", Point::MiddleBlock, Knob::Unplug},
    {"UnplugAtLastBlock", Point::LastBlock, Knob::Unplug},
    {"UnplugAtRestart", Point::Restart, Knob::Unplug},
    {"UnplugAtRestore", Point::Restore, Knob::Unplug},
    {"SilenceAtBootloaderEntry", Point::BootloaderEntry, Knob::Silence},
    {"SilenceAtFirstBlock", Point::FirstBlock, Knob::Silence},
    {"SilenceAtMiddleBlock", Point::MiddleBlock, Knob::Silence},
    {"SilenceAtLastBlock", Point::LastBlock, Knob::Silence},
    {"SilenceAtRestart", Point::Restart, Knob::Silence},
    {"SilenceAtRestore", Point::Restore, Knob::Silence},
    {"DropAtBootloaderEntry", Point::BootloaderEntry, Knob::Drop},
    {"DropAtFirstBlock", Point::FirstBlock, Knob::Drop},
    {"DropAtMiddleBlock", Point::MiddleBlock, Knob::Drop},
    {"DropAtLastBlock", Point::LastBlock, Knob::Drop},
    {"DropAtRestart", Point::Restart, Knob::Drop},
    {"DropAtReenumeration", Point::Reenumeration, Knob::Drop},
    {"DropAtRestore", Point::Restore, Knob::Drop},
    {"DuplicateAtBootloaderEntry", Point::BootloaderEntry, Knob::Duplicate},
    {"DuplicateAtFirstBlock", Point::FirstBlock, Knob::Duplicate},
    {"DuplicateAtMiddleBlock", Point::MiddleBlock, Knob::Duplicate},
    {"DuplicateAtLastBlock", Point::LastBlock, Knob::Duplicate},
    {"DuplicateAtReenumeration", Point::Reenumeration, Knob::Duplicate},
    {"DuplicateAtRestore", Point::Restore, Knob::Duplicate},
    {"LateAtBootloaderEntry", Point::BootloaderEntry, Knob::Late},
    {"LateAtFirstBlock", Point::FirstBlock, Knob::Late},
    {"LateAtMiddleBlock", Point::MiddleBlock, Knob::Late},
    {"LateAtLastBlock", Point::LastBlock, Knob::Late},
    {"LateAtRestart", Point::Restart, Knob::Late},
    {"LateAtReenumeration", Point::Reenumeration, Knob::Late},
    {"LateAtRestore", Point::Restore, Knob::Late},
    {"CorruptAtBootloaderEntry", Point::BootloaderEntry, Knob::Corrupt},
    {"CorruptAtFirstBlock", Point::FirstBlock, Knob::Corrupt},
    {"CorruptAtMiddleBlock", Point::MiddleBlock, Knob::Corrupt},
    {"CorruptAtLastBlock", Point::LastBlock, Knob::Corrupt},
    {"CorruptAtReenumeration", Point::Reenumeration, Knob::Corrupt},
    {"CorruptAtRestore", Point::Restore, Knob::Corrupt},
    {"ShortAtFirstBlock", Point::FirstBlock, Knob::Short},
    {"ShortAtReenumeration", Point::Reenumeration, Knob::Short},
    {"ShortAtRestore", Point::Restore, Knob::Short},
    {"BusyAtBootloaderEntry", Point::BootloaderEntry, Knob::Busy},
    {"BusyAtFirstBlock", Point::FirstBlock, Knob::Busy},
    {"BusyAtLastBlock", Point::LastBlock, Knob::Busy},
    {"BusyAtReenumeration", Point::Reenumeration, Knob::Busy},
    {"BusyAtRestore", Point::Restore, Knob::Busy},
    {"RefusedFirstBlock", Point::FirstBlock, Knob::RefuseBlock},
    {"RefusedMiddleBlock", Point::MiddleBlock, Knob::RefuseBlock},
    {"RefusedLastBlock", Point::LastBlock, Knob::RefuseBlock},
    {"BootloaderNeverReturns", Point::Restart, Knob::NeverReturn},
    {"BootloaderNeverReturnsUnattended", Point::Restart, Knob::NeverReturnUnattended},
    {"LockHeldAtBootloaderEntry", Point::BootloaderEntry, Knob::LockHeld},
    {"LockHeldAtFirstBlock", Point::FirstBlock, Knob::LockHeld},
    {"LockHeldAtLastBlock", Point::LastBlock, Knob::LockHeld},
    {"LockHeldAtRestore", Point::Restore, Knob::LockHeld},
};

// ---- Receiver rows ----

struct ReceiverRow {
  const char* name;
  const char* knobs;      // set when the update starts, so the counts start with it
  bool lockHeld = false;  // another process holds the receiver's lock as the update starts
  bool struck = true;     // a fault knob, which the receiver says it struck (not a timing)
};

void PrintTo(const ReceiverRow& row, std::ostream* os) {
  *os << row.name;
}

const ReceiverRow kReceiverRows[] = {
    {"WrongAnswerAtWindow", "wrong-answer=window"},
    {"WrongAnswerAtErase", "wrong-answer=erase"},
    {"WrongAnswerAtFirstLine", "wrong-answer=write:1"},
    {"WrongAnswerAtMiddleLine", "wrong-answer=write:32"},
    {"WrongAnswerAtLastLine", "wrong-answer=write:64"},
    {"WrongAnswerAtProgram", "wrong-answer=program"},
    {"WrongAnswerAtCheck", "wrong-answer=check"},
    {"WrongAnswerAtLeave", "wrong-answer=leave"},
    {"NoAnswerAtWindow", "no-answer=window"},
    {"NoAnswerAtErase", "no-answer=erase"},
    {"NoAnswerAtMiddleLine", "no-answer=write:32"},
    {"NoAnswerAtProgram", "no-answer=program"},
    {"NoAnswerAtCheck", "no-answer=check"},
    {"NoAnswerAtLeave", "no-answer=leave"},
    {"LateAnswerAtMiddleLine", "late-answer=write:32"},
    {"LateAnswerAtCheck", "late-answer=check"},
    {"UnpluggedDuringTheFlash", "unplug-at=40:300"},
    {"BootloaderNeverArrives", "ignore-icp"},
    {"ComesBackInItsBootloader", "stay-in-bootloader"},
    {"ComesBackLate", "return-delay=1500", false, false},
    {"BusyRegisters", "busy=3"},
    {"LockHeldAsTheUpdateStarts", "", true, false},
};

// ---- The harness ----

// The simulated mouse without faults, answering without latency.
sim::MouseFaults NoMouseFaults() {
  sim::MouseFaults none;
  none.latency = std::chrono::microseconds(0);
  return none;
}

// The library's waits, short: a lost answer costs 30 ms and two retries.
// The tool's mouse driver, with a look at the steps the dialog takes: a row's fault is set
// just before the step it is meant for goes out, by the same route as every other report.
class StrikingMouse : public app::PassThroughMouseDriver {
 public:
  enum class Step { BootloaderRequest, DataBlock, Restart };
  // `dataBlocks`: the data blocks sent in this run, this one included.
  using Hook = std::function<void(Step, int dataBlocks)>;

  StrikingMouse(app::IMouseDriver& inner, Hook hook)
      : PassThroughMouseDriver(inner), hook_(std::move(hook)) {}

  void EnterBootloader() override {
    hook_(Step::BootloaderRequest, dataBlocks_);
    inner_.EnterBootloader();
  }
  bool SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) override {
    hook_(Step::DataBlock, ++dataBlocks_);
    return inner_.SendBlock(packetNumber, block);
  }
  void SendDfuRestart(uint8_t argument) override {
    hook_(Step::Restart, dataBlocks_);
    inner_.SendDfuRestart(argument);
  }

 private:
  Hook hook_;
  int dataBlocks_ = 0;
};

// Another program of the vendor holding a device's lock: a process of its own.
class LockHolder {
 public:
  LockHolder(const std::string& name, milliseconds hold) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string ms = std::to_string(hold.count());
    char* argv[] = {const_cast<char*>(ARVEX_LOCK_HOLDER), const_cast<char*>(name.c_str()),
                    const_cast<char*>(ms.c_str()), nullptr};
    if (posix_spawn(&pid_, ARVEX_LOCK_HOLDER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The holder says when it holds the lock.
    char c = 0;
    held_ = pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c == 'L';
    ::close(fds[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// What a row does during a run of the tool.
struct RunHooks {
  StrikingMouse::Hook mouseStep;                  // before a step of the mouse update goes out
  std::function<void(S)> state;                   // as the dialog enters a state
  std::function<bool(app::CArvexDFUDlg&)> quiet;  // all quiet: true when it did something
};

class FaultMatrixHarness : public e2e::SimulatedToolHome {
 protected:
  void SetUp() override {
    SimulatedToolHome::SetUp();
    WriteImages();
  }

  // The mouse at old firmware on its cable; the receiver with the mouse paired, quick to
  // change modes unless `receiverKnobs` say otherwise, and without faults yet; the mouse's
  // own answers without latency (the receiver keeps its frames).
  void Simulate(const std::string& receiverKnobs) {
    app::SimulationSetup setup;
    setup.mouse.leaveDelay = milliseconds(20);
    setup.mouse.reappearDelay = milliseconds(20);
    setup.mouseFaults = NoMouseFaults();
    std::string error;
    ASSERT_TRUE(sim::parseReceiverKnobs("bootloader-delay=50,return-delay=50," + receiverKnobs,
                                        setup.receiver, &error))
        << error;
    setup.receiver.faults = {};
    setup.receiver.config.autoPairDelay = milliseconds(50);  // the user is quick to pair
    sim_ = std::make_unique<app::Simulation>(setup);
  }

  void WriteImages() {
    folder_ = root_ / "firmware";
    std::filesystem::create_directories(folder_);
    auto first = sample_firmware::mainContainerOptions();
    first.size = (1 + kFirstBlocks) * sample_firmware::kBlockSize;
    auto second = sample_firmware::secondContainerOptions();
    second.size = (1 + kSecondBlocks) * sample_firmware::kBlockSize;
    for (const auto& [name, options] :
         {std::pair{"MPM01_D0.dfu", first}, {"RQI01_D0.dfu", second}}) {
      const std::vector<uint8_t> bytes = sample_firmware::makeMouseContainer(options);
      std::ofstream(folder_ / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
    sample_firmware::ReceiverImageOptions receiver;
    receiver.start = kReceiverImageStart;
    std::ofstream(folder_ / "receiver.hex") << sample_firmware::makeReceiverHex(receiver);
  }

  void ClearMouseFaults() {
    sim_->mouse().setFaults(NoMouseFaults());
    sim_->backend().clearFaults();
    sim_->backend().setOpenHook(nullptr);
  }

  void HoldLock(const std::string& name) {
    lock_ = std::make_unique<LockHolder>(name, milliseconds(300));
    EXPECT_TRUE(lock_->held()) << name;
  }

  // One run of the tool with `args` until it shows "up to date" or the failure. The
  // receiver engine starts afresh with `timing`, as in a new process.
  S Run(const std::vector<std::string>& args, engine::Timing timing, const RunHooks& hooks) {
    app::options() = app::Options();
    app::ParseLaunchOptions(args, app::options());
    app::ResetFinalErrorShownForTesting();
    int64_t now = 0;
    app::MessageLoop loop([&] { return now; });
    app::DevioMouseDriver realMouse(
        []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
    StrikingMouse mouse(
        realMouse, hooks.mouseStep ? hooks.mouseStep : [](auto, int) {});
    app::DevioProfileBackup backup([&realMouse] { return realMouse.mouse(); });
    auto companion = app::LinuxCompanion::ForSimulatedHardware();
    app_test::FreshReceiverEngine(sim_->sharedBackend(), timing);
    app::RovaReceiverDriver receiver;
    e2e::ShortWaits shorten(e2e::ShortDeviceTimings());
    shorten.subscribe(devio::cdevio().shared_ptr(), devio::Delivery::Immediate);
    app::CArvexDFUDlg dialog(loop, {&mouse, &backup, companion.get(), &receiver});
    dialog.SetStateObserver([&](S, S to) {
      if (hooks.state) hooks.state(to);
    });
    loop.SetHandler(&dialog);
    dialog.OnInitDialog();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto lastWork = std::chrono::steady_clock::now();
    bool startOffered = false;
    while (dialog.state() != S::UpToDate && dialog.state() != S::Failed && !loop.finished()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "stuck in state " << dialog.state();
        break;
      }
      if (replugPending_) {
        replugPending_ = false;
        sim_->backend().plug(sim_->mouse().shared_from_this());
      }
      // The user presses Start each time it is offered for the update, as --yes does.
      const bool offered = loop.visible(app::kIdcStart) && dialog.state() == S::Ready;
      if (offered && !startOffered) dialog.OnStartClicked();
      startOffered = offered;
      if (loop.RunReady() > 0) {
        lastWork = std::chrono::steady_clock::now();
        continue;
      }
      loop.WaitForWork(2);
      // Until both devices are judged, virtual time waits longer: the receiver engine
      // announces the receiver's mouse on its own threads, which a busy machine can hold up
      // for longer than the quiet period, and the dialog's wait for it must not run out
      // before. A receiver without a mouse is judged only when that wait runs out.
      const bool judged = dialog.mouseChecked() && dialog.receiverChecked();
      if (std::chrono::steady_clock::now() - lastWork <= (judged ? kQuiet : kQuietUnjudged)) {
        continue;
      }
      lastWork = std::chrono::steady_clock::now();
      if (hooks.quiet && hooks.quiet(dialog)) continue;
      if (const auto due = loop.NextTimerDue()) now = *due;
    }
    const S reached = dialog.state();
    EXPECT_LT(now, kVirtualBoundMs) << "virtual time";
    if (reached == S::UpToDate) {
      EXPECT_EQ(loop.text(app::kIdcInstructions), "Your device is up to date.");
      EXPECT_TRUE(dialog.OnOK());
    } else if (reached == S::Failed) {
      EXPECT_TRUE(app::FinalErrorShown());
      EXPECT_TRUE(loop.TimerRunning(app::kTimerExitCountdown));
    }
    lock_.reset();
    // The next run is another process: a library of its own.
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    return reached;
  }

  static const char* Outcome(S state) {
    return state == S::UpToDate ? "up to date" : state == S::Failed ? "failed" : "neither";
  }

  std::filesystem::path folder_;
  bool replugPending_ = false;
  std::unique_ptr<LockHolder> lock_;
};

// ---- The mouse's matrix ----

class MouseFaultMatrixE2eTest : public FaultMatrixHarness,
                                public testing::WithParamInterface<MouseRow> {
 protected:
  // The receiver is current with the mouse paired, and left alone: the rows are the mouse's.
  std::vector<std::string> Args() const { return {"/FORCEDIR=" + folder_.string(), "/SKIPDONGLE"}; }

  // Sets an answer knob so that it strikes the `nth` answer from now (1: the next one).
  void Strike(Knob knob, int nth) {
    sim::MouseFaults f = NoMouseFaults();
    switch (knob) {
      case Knob::Drop:
        f.dropAnswer = nth;
        break;
      case Knob::Duplicate:
        f.duplicateAnswer = nth;
        break;
      case Knob::Late:
        f.delayAnswer = nth;
        f.delay = milliseconds(120);  // after the library's 30 ms and its retries
        break;
      case Knob::Corrupt:
        f.corruptAnswer = nth;
        break;
      case Knob::Short:
        f.shortAnswer = nth;
        break;
      case Knob::Busy:
        f.busyCommands = 2;  // counted from now, not from the nth answer
        sim_->mouse().setFaults(f);
        return;
      default:
        return;
    }
    sim_->mouse().setFaults(f);
    strikeAt_ = nth;
  }

  // Sets the row's fault now; `nth`: which answer from now is the point's own.
  void Arm(const MouseRow& row, int nth, uint16_t productId, int refuse = 0) {
    armed_ = true;
    switch (row.knob) {
      case Knob::Unplug:
        if (auto plug = sim_->backend().plugOf(sim_->mouse())) {
          sim_->backend().unplug(*plug);
          replugPending_ = true;
        }
        break;
      case Knob::Silence:
        sim_->backend().hangNextWrites(3);
        break;
      case Knob::LockHeld:
        HoldLock(devio::device_mutex_name(productId));
        break;
      case Knob::RefuseBlock: {
        sim::MouseFaults f = NoMouseFaults();
        f.refuseBlock = refuse;
        sim_->mouse().setFaults(f);
        break;
      }
      case Knob::NeverReturn:
      case Knob::NeverReturnUnattended: {
        sim::MouseFaults f = NoMouseFaults();
        f.neverReturnFromBootloader = true;
        sim_->mouse().setFaults(f);
        break;
      }
      default:
        Strike(row.knob, nth);
    }
  }

  void ArmOnReturn(const MouseRow& row) {
    sim_->backend().setOpenHook([this, row](const std::string& path) {
      if (armed_ || sim_->mouse().inBootloader()) return;
      const auto plug = sim_->backend().plugOf(sim_->mouse());
      if (!plug) return;
      for (const auto& p : sim_->backend().paths(*plug)) {
        if (p == path) {
          Arm(row, 1, platform::usb_ids::kMousePid);
          return;
        }
      }
    });
  }

  RunHooks Hooks(const MouseRow& row) {
    const uint16_t normal = platform::usb_ids::kMousePid;
    const uint16_t bootloader = platform::usb_ids::kMouseBootloaderPid;
    RunHooks hooks;
    hooks.mouseStep = [this, row, normal, bootloader](StrikingMouse::Step step, int blocks) {
      using Step = StrikingMouse::Step;
      if (armed_) return;
      switch (row.point) {
        case Point::BootloaderEntry:
          if (step == Step::BootloaderRequest) Arm(row, 1, normal);
          break;
        case Point::FirstBlock:
          if (step == Step::DataBlock && blocks == 1) Arm(row, 1, bootloader, 1);
          break;
        case Point::MiddleBlock:
          if (step == Step::DataBlock && blocks == kFirstBlocks / 2) {
            Arm(row, 1, bootloader, kFirstBlocks / 2);
          }
          break;
        case Point::LastBlock:
          if (step == Step::DataBlock && blocks == kFirstBlocks + kSecondBlocks) {
            Arm(row, 1, bootloader, kSecondBlocks);
          }
          break;
        case Point::Restart:
          if (step == Step::Restart) Arm(row, 1, bootloader);
          break;
        case Point::Reenumeration:
          // As the library opens the mouse back in normal mode, before it asks anything.
          if (step == Step::Restart) ArmOnReturn(row);
          break;
        case Point::Restore:
          break;
      }
    };
    hooks.state = [this, row, normal](S to) {
      if (!armed_ && row.point == Point::Restore && to == S::RestoreProfiles) {
        Arm(row, kRestoreAnswer, normal);
      }
    };
    // A mouse whose bootloader never came back: the user plugs it in again.
    hooks.quiet = [this, row](app::CArvexDFUDlg& dialog) {
      if (row.knob == Knob::NeverReturnUnattended || dialog.state() != S::AwaitMouseRestart ||
          sim_->backend().plugOf(sim_->mouse())) {
        return false;
      }
      ClearMouseFaults();
      sim_->backend().plug(sim_->mouse().shared_from_this());
      userReplugged_ = true;
      return true;
    };
    return hooks;
  }

  std::atomic<bool> armed_{false};  // also set on a library thread (ArmOnReturn)
  std::atomic<int> strikeAt_{0};  // the answer an answer knob strikes, counted from when it was set
  bool userReplugged_ = false;
};

TEST_P(MouseFaultMatrixE2eTest, EndsInSuccessOrFailureAndTheNextRunUpdates) {
  const MouseRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Simulate("current-receiver"));
  const backuptest::MouseSettings before = backuptest::Personalise(sim_->mouse());

  const S first = Run(Args(), {}, Hooks(row));
  EXPECT_TRUE(first == S::UpToDate || first == S::Failed) << first;
  EXPECT_TRUE(armed_) << "the fault was never set";
  if (strikeAt_ > 0) {
    EXPECT_GE(sim_->mouse().answersSent(), strikeAt_) << "the fault never struck";
  }
  if (row.knob == Knob::NeverReturn) {
    EXPECT_TRUE(userReplugged_);
  }
  std::printf("[ ROW      ] %s: %s\n", row.name, Outcome(first));
  ClearMouseFaults();
  // The user's settings are back on the mouse, or kept for the next run; never lost.
  if (backuptest::ReadSettings(sim_->mouse()) != before) {
    EXPECT_TRUE(app::profile_backup_store::Stored()) << "the settings are lost";
  }
  // A mouse left unplugged is plugged in again before the next run.
  if (!sim_->backend().plugOf(sim_->mouse())) {
    sim_->backend().plug(sim_->mouse().shared_from_this());
  }

  EXPECT_EQ(Run(Args(), {}, {}), S::UpToDate);
  EXPECT_EQ(sim_->mouse().mainFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_EQ(sim_->mouse().secondFirmware(), (sim::BcdVersion{0x0303, 0x0021}));
  EXPECT_FALSE(sim_->mouse().inBootloader());
  EXPECT_EQ(backuptest::ReadSettings(sim_->mouse()), before);
  EXPECT_FALSE(app::profile_backup_store::Stored());
}

INSTANTIATE_TEST_SUITE_P(Mouse, MouseFaultMatrixE2eTest, testing::ValuesIn(kMouseRows),
                         [](const testing::TestParamInfo<MouseRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- The receiver's matrix ----

class ReceiverFaultMatrixE2eTest : public FaultMatrixHarness,
                                   public testing::WithParamInterface<ReceiverRow> {
 protected:
  // The mouse is current and left alone: the rows are the receiver's.
  std::vector<std::string> Args() const { return {"/FORCEDIR=" + folder_.string(), "/SKIPMOUSE"}; }

  // The receiver's lock, named as every program that talks to it names it.
  std::string ReceiverLockName() {
    std::vector<platform::hid::CollectionInfo> collections;
    sim_->backend().enumerate(collections);
    for (const auto& c : collections) {
      if (c.attributes.productId == platform::usb_ids::kReceiverPid) {
        return engine::QrpMutexName(c.parentId);
      }
    }
    ADD_FAILURE() << "no receiver";
    return {};
  }

  RunHooks Hooks(const ReceiverRow& row, bool* set) {
    RunHooks hooks;
    hooks.state = [this, row, set](S to) {
      if (*set || to != S::StartReceiverUpdate) return;
      *set = true;
      if (row.lockHeld) HoldLock(ReceiverLockName());
      sim::ReceiverSetup setup;
      std::string error;
      ASSERT_TRUE(sim::parseReceiverKnobs(row.knobs, setup, &error)) << error;
      sim_->receiver().setFaults(setup.faults);
    };
    return hooks;
  }
};

TEST_P(ReceiverFaultMatrixE2eTest, EndsInSuccessOrFailureAndTheNextRunUpdates) {
  const ReceiverRow& row = GetParam();
  // The row's timing knobs now; its faults as the update starts.
  ASSERT_NO_FATAL_FAILURE(Simulate(std::string("firmware=39.02.0021,") + row.knobs));
  bool set = false;

  const S first = Run(Args(), enginetest::KnobTiming(row.knobs, false), Hooks(row, &set));
  EXPECT_TRUE(first == S::UpToDate || first == S::Failed) << first;
  EXPECT_TRUE(set) << "the update never started";
  if (row.struck) {
    EXPECT_GT(sim_->receiver().faultsStruck(), 0) << "the fault never struck";
  }
  std::printf("[ ROW      ] %s: %s\n", row.name, Outcome(first));
  sim_->receiver().setFaults({});

  EXPECT_EQ(Run(Args(), enginetest::Relaxed(false), {}), S::UpToDate);
  EXPECT_FALSE(sim_->receiver().inBootloader());
  EXPECT_EQ(sim_->receiver().application(), sim::kCurrentReceiverFirmware);
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverFaultMatrixE2eTest, testing::ValuesIn(kReceiverRows),
                         [](const testing::TestParamInfo<ReceiverRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
