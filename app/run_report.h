// What one run of the tool found and did: each device with its firmware before and after,
// what was skipped and why, the steps of the update with their outcome and attempts, and
// why the run failed. The console prints it as plain lines beside the dialog's texts, and
// --json prints it as one document at the end.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_state.h"
#include "app/options.h"
#include "app/receiver_driver.h"
#include "platform/clock.h"

namespace app {

class CArvexDFUDlg;

// What became of the mouse's profiles and lighting.
enum class SettingsOutcome {
  None,      // nothing was saved, so nothing was written back
  Restored,  // written back to the mouse
  Kept,      // not written back: kept, for the next run that sees this mouse
};

// One device as the run saw it first and last. Everything said about it (the console's
// summary, the JSON document, the exit code) is read from here.
struct DeviceReport {
  explicit DeviceReport(std::string k) : kind(std::move(k)) {}
  std::string kind;         // "mouse" or "receiver"
  bool found = false;       // its firmware was read, or it was seen in its bootloader
  bool bootloader = false;  // first seen in its bootloader: its firmware is unknown
  std::string before;       // the firmware first read
  bool current = false;     // the firmware first read needs no update
  bool paired = false;      // receiver: the mouse was paired to it when it was read
  // Why an old firmware was left as it is (set when the option says so).
  std::string skippedBy;

  // What the run did to it.
  bool attempted = false;  // an update of it started
  bool completed = false;  // an update of it ran to its end (not a simulated failure)

  // How it was seen last, when that was after the first time.
  bool seenAgain = false;
  bool bootloaderNow = false;  // last seen in its bootloader
  std::string after;           // the firmware read last (empty: not read since the first)
  bool currentNow = false;     // that firmware needs no update

  SettingsOutcome settings = SettingsOutcome::None;  // the mouse's

  // The firmware it has now is an update of this run.
  bool updated() const;
  // Its firmware, as last seen, needs no update.
  bool upToDate() const;
};

struct StepReport {
  std::string name;     // "mouse-bootloader", "mouse-firmware", ...
  std::string outcome;  // "ok", "failed", or "running" when the run ended in it
  int attempts = 1;
  double seconds = 0;
  std::string detail;  // the last problem met in the step
  platform::Clock::time_point started{};
};

class RunReport {
 public:
  // Gets each plain line the run has to say, on the dialog's thread.
  using LineSink = std::function<void(const std::string& line)>;

  RunReport(const Options& opts, LineSink sink);
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // The dialog whose bookkeeping the report reads; watches its states from now on.
  void Watch(CArvexDFUDlg& dialog);

  // ---- Reported by the reporting drivers, on the dialog's thread ----
  void MouseJudged(const std::string& firmware, bool current);
  void MouseInBootloader();
  void BootloaderEntryFailed();
  // A container's start block was refused (with the mouse's status) or not answered.
  void StartBlockFailed(std::optional<uint8_t> status);
  // Block `block` of the current image went out (counted from 1, the start block), and
  // was answered or not.
  void BlockSent(uint32_t block, bool answered);
  void DfuError(std::optional<uint8_t> status);
  void ReceiverRead(const ReceiverFirmware& firmware);
  // The profile restore after the mouse's update: written back or not, and whether the
  // backup is kept for the next run.
  void ProfilesRestored(bool written, bool kept);
  // A failure the dialog will retry, or end on: it becomes the current step's detail.
  void Problem(const std::string& problem);
  // The dialog's timers, before the dialog handles them.
  void TimerFired(uint32_t id);

  // Any thread (the receiver engine calls back on its own): remembered for the next
  // state change.
  void ReceiverUpdateFailedByEngine();

  // The run is over: the current step ends as `exitCode` says. Returns the exit code the
  // account of the devices bears out: a run that ends "up to date" with a device that is
  // not (and was not left alone by an option) failed.
  int Finish(int exitCode);

  // ---- Reading it ----
  const DeviceReport& mouse() const { return mouse_; }
  const DeviceReport& receiver() const { return receiver_; }
  const std::vector<StepReport>& steps() const { return steps_; }
  // The failed step's name and reason; empty when nothing failed.
  const std::string& failedStep() const { return failedStep_; }
  const std::string& failureReason() const { return failureReason_; }
  double seconds() const;
  int exitCode() const { return exitCode_; }
  const Options& options() const { return options_; }

  // One line per device: what it had, what it has now, and why.
  std::vector<std::string> SummaryLines() const;
  // "3.2.19 -> 3.3.21" style texts of a device's firmware.
  static std::string DeviceLine(const DeviceReport& device);
  static std::string ReceiverFirmwareText(const ReceiverFirmware& firmware);
  // The step's words for people ("sending the firmware to the mouse").
  static std::string StepTitle(const std::string& name);

 private:
  void OnStateChanged(DialogState from, DialogState to);
  void ReceiverJobStarted();
  void Fail(const std::string& step, const std::string& reason);
  void BeginStep(const std::string& name);
  void EndStep(const std::string& outcome);
  StepReport* current();
  void Say(const std::string& line);
  // "image 1 (built-in image 2000)": the container being sent.
  std::string CurrentImage() const;

  const Options options_;
  LineSink sink_;
  CArvexDFUDlg* dialog_ = nullptr;
  const platform::Clock::time_point started_;
  platform::Clock::time_point ended_{};

  DeviceReport mouse_{"mouse"};
  DeviceReport receiver_{"receiver"};
  std::vector<StepReport> steps_;
  bool stepOpen_ = false;
  // A problem met since the current attempt of the step began.
  bool problemThisAttempt_ = false;
  int receiverJobs_ = 0;  // update jobs the engine started
  bool receiverUpdateSaid_ = false;
  std::string profilesOutcome_ = "ok";
  uint32_t lastBlock_ = 0;
  std::string failedStep_;
  std::string failureReason_;
  int exitCode_ = -1;

  std::mutex engineMutex_;
  bool engineReportedFailure_ = false;
};

}  // namespace app
