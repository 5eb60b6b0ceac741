/*
 * Keeps the account of one run by listening both to the update dialog's state changes and to
 * direct calls from the drivers. Watch registers OnStateChanged as the dialog's observer. The
 * state changes open, retry and close StepReport entries, while the driver calls fill the mouse
 * and receiver DeviceReports and store problems as the open step's detail. Plain lines go out
 * through the sink as things happen. Finish checks the devices against the exit code and closes
 * any open step, after which SummaryLines and the JSON writer read the result. Only the engine
 * failure flag crosses threads, guarded by engineMutex_.
 */
#include "app/run_report.h"

#ifndef _WIN32
#include <langinfo.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/exit_codes.h"
#include "app/package_identity.h"
#include "platform/format.h"

namespace app {
namespace {

using S = DialogState;

constexpr char kMouseFirmware[] = "mouse-firmware";
constexpr char kReceiverUpdate[] = "receiver-update";
constexpr char kReceiverRestart[] = "receiver-restart";

std::string Format(const char* format, ...) ARVEX_PRINTF_FORMAT(1, 2);
// Formats printf-style into a 512-byte buffer. vsnprintf truncates longer text, so a line past 511
// characters is cut short rather than overflowing the buffer.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The arrow of "3.2.19 → 3.3.21", in plain ASCII where the terminal's character set is
// not UTF-8. On Windows the tool sets its console's output code page to UTF-8 itself.
const char* Arrow() {
#ifdef _WIN32
  return "\u2192";
#else
  const char* codeset = nl_langinfo(CODESET);
  // Only an exact "UTF-8" codeset gets the Unicode arrow; a null or any other codeset falls back
  // to the ASCII "->".
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0 ? "\u2192" : "->";
#endif
}

std::string StatusText(std::optional<uint8_t> status) {
  // A status of 5 prints as "status 0x05"; an absent status prints as "no status".
  return status ? Format("status 0x%02X", *status) : std::string("no status");
}

}  // namespace

RunReport::RunReport(const Options& opts, LineSink sink)
    : options_(opts), sink_(std::move(sink)), started_(platform::clock().now()) {}

void RunReport::Watch(CArvexDFUDlg& dialog) {
  dialog_ = &dialog;
  dialog.SetStateObserver([this](DialogState from, DialogState to) { OnStateChanged(from, to); });
}

void RunReport::Say(const std::string& line) {
  if (sink_) sink_(line);
}

StepReport* RunReport::current() {
  // A step is current only while it is open. After EndStep the last step stays in steps_ but is no
  // longer returned.
  return stepOpen_ && !steps_.empty() ? &steps_.back() : nullptr;
}

std::string RunReport::CurrentImage() const {
  if (dialog_ == nullptr) return "the image";
  const FirmwareImages& images = dialog_->images();
  // Slot 0 is taken as no slot chosen yet, so the text then names image 1.
  const ImageSlot slot = images.currentSlot() != 0 ? images.currentSlot() : 1;
  auto image = images.image(slot);
  std::string text = Format("image %d", slot);
  if (image && !image->origin.empty()) text += " (" + image->origin + ")";
  return text;
}

void RunReport::BeginStep(const std::string& name) {
  const auto now = platform::clock().now();
  // Beginning the step that is already open counts a retry instead of adding a step. Attempts goes
  // up, and the detail left by the failed attempt is said along with it.
  if (StepReport* step = current(); step != nullptr && step->name == name) {
    ++step->attempts;
    if (step->detail.empty()) step->detail = "the attempt did not succeed";
    Say(Format("Trying again: %s, attempt %d, after: %s.", StepTitle(name).c_str(), step->attempts,
               step->detail.c_str()));
    problemThisAttempt_ = false;
    return;
  }
  // Any other open step is closed as ok before the new one begins; EndStep does nothing when no
  // step is open.
  EndStep("ok");
  StepReport step;
  step.name = name;
  step.started = now;
  steps_.push_back(std::move(step));
  stepOpen_ = true;
  problemThisAttempt_ = false;
}

void RunReport::EndStep(const std::string& outcome) {
  StepReport* step = current();
  if (step == nullptr) return;
  step->outcome = outcome;
  // Retries keep the first started time, so the seconds cover every attempt of the step.
  step->seconds = std::chrono::duration<double>(platform::clock().now() - step->started).count();
  stepOpen_ = false;
}

void RunReport::Problem(const std::string& problem) {
  if (StepReport* step = current()) step->detail = problem;
  // This is set even when no step is open, so TimerFired and the receiver checks can tell that
  // this attempt already has its reason.
  problemThisAttempt_ = true;
}

void RunReport::MouseJudged(const std::string& firmware, bool current) {
  // Without a watched dialog the state reads as Check, which takes neither of the branches below.
  const DialogState state = dialog_ != nullptr ? dialog_->state() : S::Check;
  const std::string text = firmware.empty() ? std::string("unknown") : firmware;
  // A later reading means the mouse was seen again. It fills the after fields and never overwrites
  // before.
  if (mouse_.found) {
    mouse_.seenAgain = true;
    mouse_.bootloaderNow = false;
    mouse_.after = text;
    mouse_.currentNow = current;
    // Seen again while restarting or restoring profiles means the update took. Seen again while
    // entering the bootloader means that request failed.
    if (state == S::AwaitMouseRestart || state == S::RestoreProfiles) {
      if (mouse_.bootloader) {
        Say(Format("Mouse updated: firmware %s now.", text.c_str()));
      } else {
        Say(Format("Mouse updated: %s %s %s.", mouse_.before.c_str(), Arrow(), text.c_str()));
      }
    } else if (state == S::EnterBootloader) {
      Problem("the mouse came back without entering its bootloader");
    }
    return;
  }
  mouse_.found = true;
  mouse_.bootloader = false;
  mouse_.before = text;
  mouse_.current = current;
  // skippedBy is set only for an old firmware, so a current mouse under /SKIPMOUSE has nothing
  // recorded as skipped.
  mouse_.skippedBy = !current && options_.skipMouse ? "/SKIPMOUSE" : "";
  if (!current && options_.skipMouse) {
    Say(
        Format("Found the mouse with firmware %s: older than this package's, but /SKIPMOUSE "
               "leaves it as it is.",
               text.c_str()));
  } else if (current && options_.force && !options_.skipMouse) {
    Say(Format("Found the mouse with firmware %s: current, updated all the same (/FORCE).",
               text.c_str()));
  } else {
    Say(Format("Found the mouse with firmware %s: %s.", text.c_str(),
               current ? "current" : "it needs the update"));
  }
}

void RunReport::MouseInBootloader() {
  // A later bootloader sighting only marks the mouse as seen again in its bootloader and says
  // nothing.
  if (mouse_.found) {
    mouse_.seenAgain = true;
    mouse_.bootloaderNow = true;
    return;
  }
  mouse_.found = true;
  mouse_.bootloader = true;
  mouse_.before = "in its bootloader";
  mouse_.current = false;
  mouse_.skippedBy = options_.skipMouse ? "/SKIPMOUSE" : "";
  Say("Found the mouse in its bootloader: it needs the update.");
}

void RunReport::BootloaderEntryFailed() {
  Problem("the mouse refused, or did not answer, the request to enter its bootloader");
}

void RunReport::StartBlockFailed(std::optional<uint8_t> status) {
  if (status) {
    Problem(
        Format("the mouse refused %s with %s", CurrentImage().c_str(), StatusText(status).c_str()));
  } else {
    Problem(Format("the mouse did not answer the start of %s", CurrentImage().c_str()));
  }
}

void RunReport::BlockSent(uint32_t block, bool answered) {
  // The block is kept so that later errors and timeouts can name it. The start block is block 1.
  lastBlock_ = block;
  if (!answered) {
    Problem(Format("the mouse did not answer block %u of %s", lastBlock_, CurrentImage().c_str()));
  }
}

void RunReport::DfuError(std::optional<uint8_t> status) {
  Problem(Format("the mouse refused block %u of %s with %s", lastBlock_, CurrentImage().c_str(),
                 StatusText(status).c_str()));
}

void RunReport::ReceiverRead(const ReceiverFirmware& firmware) {
  const std::string text = ReceiverFirmwareText(firmware);
  // The firmware counts as current only when it is strictly above kReceiverCurrentAbove; an equal
  // version needs the update.
  const bool current = firmware.version() > kReceiverCurrentAbove;
  const bool paired = dialog_ != nullptr && dialog_->pairedMouse() != 0;
  if (receiver_.found) {
    receiver_.seenAgain = true;
    receiver_.bootloaderNow = false;
    receiver_.after = text;
    receiver_.currentNow = current;
    // receiverUpdateSaid_ limits the "updated" line to a single one, because the receiver can be
    // read several more times in a run.
    if (!receiverUpdateSaid_ && receiver_.updated()) {
      receiverUpdateSaid_ = true;
      if (receiver_.bootloader) {
        Say(Format("Receiver updated: firmware %s now.", text.c_str()));
      } else {
        Say(Format("Receiver updated: %s %s %s.", receiver_.before.c_str(), Arrow(), text.c_str()));
      }
    }
    return;
  }
  receiver_.found = true;
  receiver_.before = text;
  receiver_.current = current;
  receiver_.paired = paired;
  receiver_.skippedBy = !current && options_.skipDongle ? "/SKIPDONGLE" : "";
  const char* pairing = paired ? "the mouse paired to it" : "no mouse paired to it";
  if (!current && options_.skipDongle) {
    Say(
        Format("Found the receiver with firmware %s, %s: older than this package's, but "
               "/SKIPDONGLE leaves it as it is.",
               text.c_str(), pairing));
  } else if (current && options_.force && !options_.skipDongle) {
    Say(Format("Found the receiver with firmware %s, %s: current, updated all the same (/FORCE).",
               text.c_str(), pairing));
  } else {
    Say(Format("Found the receiver with firmware %s, %s: %s.", text.c_str(), pairing,
               current ? "current" : "it needs the update"));
  }
}

void RunReport::ProfilesRestored(bool written, bool kept) {
  // kept takes precedence over written; when neither is set, no backup existed.
  if (kept) {
    mouse_.settings = SettingsOutcome::Kept;
    profilesOutcome_ = "failed";
    Problem("the mouse did not take its profiles and lighting back");
    Say("The mouse's profiles and lighting could not be written back: they are kept, and "
        "written back the next time this tool sees the mouse.");
  } else if (written) {
    mouse_.settings = SettingsOutcome::Restored;
    profilesOutcome_ = "ok";
  } else {
    mouse_.settings = SettingsOutcome::None;
    profilesOutcome_ = "skipped";
    Problem("no backup had been taken");
  }
}

void RunReport::ReceiverUpdateFailedByEngine() {
  // The engine calls this from its own thread, so only the flag is touched here, under the mutex.
  // It is consumed at the next StartReceiverUpdate or Check state.
  std::lock_guard lock(engineMutex_);
  engineReportedFailure_ = true;
}

void RunReport::TimerFired(uint32_t id) {
  // The packet timeout always records a problem. The retry timer records one only when nothing
  // else explained this attempt.
  if (id == kTimerPacket) {
    // The timeout is divided down to whole seconds, so 2500 ms would print as 2 s.
    Problem(Format("no status from the mouse within %u s after block %u of %s",
                   kPacketTimeoutMs / 1000, lastBlock_, CurrentImage().c_str()));
  } else if (id == kTimerDfuRetry && !problemThisAttempt_) {
    // Everything the mouse said was in order: the failure aid made the block fail.
    Problem(options_.failMouse > 0 ? "a simulated failure (/FAILMOUSE=)" : "the transfer failed");
  }
}

void RunReport::OnStateChanged(DialogState from, DialogState to) {
  switch (to) {
    case S::EnterBootloader:
      BeginStep("mouse-bootloader");
      break;
    case S::Connect:
      // Returning to Connect from either send state means the mouse dropped out in the middle of
      // the transfer.
      if (from == S::SendFirstImage || from == S::SendSecondImage) {
        Problem("the mouse left its bootloader during the transfer");
      }
      break;
    case S::AwaitMouseRestart:
      BeginStep("mouse-restart");
      break;
    case S::SendFirstImage:
      // attempted is set before the step opens, so the mouse counts as tried even if its first
      // block fails.
      mouse_.attempted = true;
      BeginStep(kMouseFirmware);
      break;
    case S::RestoreProfiles:
      mouse_.completed = true;
      BeginStep("mouse-profiles");
      break;
    case S::Start:
      // Start after the profile restore closes that step with the outcome ProfilesRestored
      // recorded, which is "ok" if it never ran.
      if (StepReport* step = current(); step != nullptr && step->name == "mouse-profiles") {
        EndStep(profilesOutcome_);
      }
      break;
    case S::StartReceiverUpdate: {
      // Without a receiver the dialog starts nothing and waits for it: no attempt. The
      // attempt itself is counted when the engine says its job runs.
      if (dialog_ != nullptr && dialog_->receiver() == 0) break;
      bool engineFailed;
      {
        std::lock_guard lock(engineMutex_);
        engineFailed = engineReportedFailure_;
        engineReportedFailure_ = false;
      }
      StepReport* step = current();
      // Coming back to StartReceiverUpdate while receiver-update is open means the last job did
      // not succeed. An attempt that already has a problem keeps its own detail.
      if (step != nullptr && step->name == kReceiverUpdate && !problemThisAttempt_) {
        Problem(engineFailed ? "the receiver update engine reported a failure"
                             : "the receiver update did not finish");
      }
      break;
    }
    case S::ReceiverUpdating:
      ReceiverJobStarted();
      break;
    case S::ReceiverInBootloader:
      // The first sighting fills in the receiver. Later sightings mark it as seen again in its
      // bootloader and end an open receiver-restart step as failed.
      if (!receiver_.found) {
        receiver_.found = true;
        receiver_.bootloader = true;
        receiver_.before = "in its bootloader";
        Say("Found the receiver in its bootloader: it needs the update.");
        break;
      }
      receiver_.seenAgain = true;
      receiver_.bootloaderNow = true;
      if (StepReport* step = current(); step != nullptr && step->name == kReceiverRestart) {
        Problem("the receiver came back in its bootloader");
        EndStep("failed");
      }
      Say("The receiver is in its bootloader: it needs the update.");
      break;
    case S::Check:
      if (StepReport* step = current(); step != nullptr && step->name == kReceiverUpdate) {
        std::lock_guard lock(engineMutex_);
        if (engineReportedFailure_) Problem("the receiver update engine reported a failure");
      }
      break;
    case S::ReceiverUpdated:
      if (dialog_ != nullptr && dialog_->receiverFailureSimulated()) {
        // The job ran on to its end, and counts as failed: the next attempt is a job too.
        Problem("a simulated failure (/FAILDONGLE=)");
        break;
      }
      // completed is set only on a real finish. receiver-restart then stays open until
      // JudgeReceiver closes it.
      receiver_.completed = true;
      BeginStep(kReceiverRestart);
      break;
    case S::JudgeReceiver:
      if (StepReport* step = current(); step != nullptr && step->name == kReceiverRestart) {
        EndStep("ok");
      }
      break;
    case S::EnsurePaired:
      // The pairing step opens only when a receiver is present and no mouse is paired. Repeated
      // EnsurePaired states reuse the open step instead of counting retries.
      if (dialog_ != nullptr && dialog_->pairedMouse() == 0 && dialog_->receiver() != 0) {
        if (StepReport* step = current(); step == nullptr || step->name != "pairing") {
          BeginStep("pairing");
        }
      }
      break;
    case S::UpToDate:
      EndStep("ok");
      break;
    case S::Failed: {
      StepReport* step = current();
      if (step == nullptr && steps_.empty()) {
        // Nothing had started: the images could not be loaded.
        Fail("start", "a firmware image is missing");
        break;
      }
      // When the run fails after its last step has already closed, that last step takes the blame.
      if (step == nullptr) step = &steps_.back();
      std::string reason = step->detail.empty() ? "no reason was reported" : step->detail;
      if (step->name == kReceiverUpdate) {
        // The start that ends the run starts no job: the attempts are the jobs that ran.
        reason += Format(" (after %d attempt%s)", step->attempts, step->attempts == 1 ? "" : "s");
      } else if (step->attempts > 1) {
        reason += Format(" (attempt %d)", step->attempts);
      }
      Fail(step->name, reason);
      break;
    }
    default:
      break;
  }
}

void RunReport::ReceiverJobStarted() {
  // receiverJobs_ counts each job of the run, whichever receiver-update step it falls into.
  ++receiverJobs_;
  receiver_.attempted = true;
  if (StepReport* step = current(); step != nullptr && step->name == kReceiverUpdate) {
    BeginStep(kReceiverUpdate);  // the next attempt of the same step
    return;
  }
  BeginStep(kReceiverUpdate);
  // A step of its own after the receiver came back from an earlier job: its attempts still
  // count every job of the run.
  if (receiverJobs_ > 1) {
    steps_.back().attempts = receiverJobs_;
    Say(Format("Trying again: %s, attempt %d.", StepTitle(kReceiverUpdate).c_str(), receiverJobs_));
  }
}

void RunReport::Fail(const std::string& step, const std::string& reason) {
  failedStep_ = step;
  failureReason_ = reason;
  // The failed step is closed only if it is the open one; a step that is already closed keeps its
  // outcome.
  if (StepReport* open = current(); open != nullptr && open->name == step) EndStep("failed");
  Say(Format("Failed while %s: %s.", StepTitle(failedStep_).c_str(), failureReason_.c_str()));
}

int RunReport::Finish(int exitCode) {
  ended_ = platform::clock().now();
  if (exitCode == kExitUpToDate || exitCode == kExitNotPaired) {
    // "Up to date" is what the devices say, not what the dialog's last screen said.
    for (const DeviceReport* device : {&mouse_, &receiver_}) {
      // A device passes when it is found and up to date, or when a skip option left it old. The
      // mouse is checked first, and the first device that fails turns the run into a failure.
      if (device->found && (device->upToDate() || !device->skippedBy.empty())) continue;
      const char* what = !device->found          ? "was not found"
                         : device->bootloaderNow ? "is in its bootloader"
                                                 : "is not up to date";
      const StepReport* step = current();
      // The blame goes to the open step, or to the device's kind when no step is open.
      Fail(step != nullptr ? step->name : device->kind,
           Format("the run ended while the %s %s", device->kind.c_str(), what));
      exitCode = kExitFailure;
      break;
    }
  }
  if (exitCode == kExitNotPaired) {
    // The firmware is done; the pairing that was to follow it is not.
    Problem("the mouse did not pair with the receiver while its pairing lock was open");
    // Only an open pairing step becomes the failed step, and the problem recorded just above
    // becomes its reason.
    if (const StepReport* step = current(); stepOpen_ && step != nullptr && step->name == "pairing")
      Fail(step->name, step->detail);
  }
  exitCode_ = exitCode;
  // A step still open ends as ok only on an up-to-date exit; any other exit code, a failure
  // included, ends it as interrupted.
  if (stepOpen_) EndStep(exitCode == kExitUpToDate ? "ok" : "interrupted");
  return exitCode;
}

double RunReport::seconds() const {
  // Before Finish, ended_ is still the default time point, so the duration runs up to now.
  const auto end = ended_ != platform::Clock::time_point{} ? ended_ : platform::clock().now();
  return std::chrono::duration<double>(end - started_).count();
}

std::string RunReport::ReceiverFirmwareText(const ReceiverFirmware& firmware) {
  // The build is padded to two digits: release 3 with build 5 gives "3.05".
  return Format("%u.%02u", firmware.release, firmware.build);
}

std::string RunReport::StepTitle(const std::string& name) {
  static const struct {
    const char* name;
    const char* title;
  } kTitles[] = {
      {"start", "loading the firmware images"},
      {"mouse-bootloader", "backing up the mouse's profiles and entering its bootloader"},
      {"mouse-firmware", "sending the firmware to the mouse"},
      {"mouse-restart", "waiting for the mouse to restart"},
      {"mouse-profiles", "restoring the mouse's profiles"},
      {"receiver-update", "updating the receiver"},
      {"receiver-restart", "waiting for the receiver to restart"},
      {"pairing", "pairing the mouse with the receiver"},
  };
  for (const auto& t : kTitles) {
    if (name == t.name) return t.title;
  }
  // A name that is not in the table serves as its own title.
  return name;
}

bool DeviceReport::updated() const {
  // A device is never updated without an attempt, or while it was last seen in its bootloader.
  // Without a later read, whether the job completed decides.
  if (!attempted || bootloaderNow) return false;
  if (!seenAgain || after.empty()) return completed;
  // A job the engine called failed may still have left the new firmware behind; one it
  // called done may have left the old one.
  return bootloader || after != before || (completed && currentNow);
}

bool DeviceReport::upToDate() const {
  if (!found) return false;
  // A device first seen in its bootloader and never seen again is not up to date. Otherwise either
  // a current first read or a completed job makes it so.
  if (!seenAgain) return !bootloader && (current || completed);
  if (bootloaderNow) return false;
  return after.empty() ? completed : currentNow;
}

std::string RunReport::DeviceLine(const DeviceReport& device) {
  const std::string& kind = device.kind;
  if (!device.found) return kind + ": not found";
  if (device.updated()) {
    const std::string after = device.after.empty() ? "(not read again)" : device.after;
    if (device.bootloader) return kind + ": " + after + " (updated from its bootloader)";
    return kind + ": " + device.before + " " + Arrow() + " " + after + " (updated)";
  }
  // The firmware now is the bootloader state, then the later read, then the first read, in that
  // order. When it differs from before, the line shows both with the arrow between them.
  const std::string now = device.bootloaderNow ? std::string("in its bootloader")
                          : device.seenAgain && !device.after.empty() ? device.after
                                                                      : device.before;
  const std::string from =
      now == device.before ? device.before : device.before + " " + Arrow() + " " + now;
  // The cases are checked in order: a failed attempt, then a firmware that changed anyway, then
  // current, then skipped by an option.
  if (device.attempted) return kind + ": " + from + ", not updated (the update failed)";
  if (now != device.before) return kind + ": " + from + ", not updated";
  if (device.current) return kind + ": " + device.before + " (current)";
  if (!device.skippedBy.empty()) {
    return kind + ": " + device.before + ", not updated: skipped by " + device.skippedBy +
           " (older than the firmware of package " + kPackageVersion + ")";
  }
  return kind + ": " + device.before + ", not updated";
}

std::vector<std::string> RunReport::SummaryLines() const {
  std::vector<std::string> lines = {DeviceLine(mouse_), DeviceLine(receiver_)};
  // The kept-settings line and the failure line follow the two device lines only when they apply.
  if (mouse_.settings == SettingsOutcome::Kept) {
    lines.push_back(
        "mouse profiles and lighting: not written back; kept, and written back the next time "
        "this tool sees the mouse");
  }
  if (!failedStep_.empty()) {
    lines.push_back("failed while " + StepTitle(failedStep_) + ": " + failureReason_);
  }
  return lines;
}

}  // namespace app
