// What the console says a run found and did, and its JSON document: the dialog on virtual
// time, its drivers wrapped by the reporting drivers as in the tool, device events reported
// through the events the dialog attached.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/dialog_ids.h"
#include "app/exit_codes.h"
#include "app/message_loop.h"
#include "app/reporting_drivers.h"
#include "app/run_json.h"
#include "app/run_report.h"
#include "fake_drivers.h"
#include "fake_resources.h"
#include "test_env.h"

namespace app {
namespace {

using S = DialogState;
using app_test::FakeBackup;
using app_test::FakeCompanion;
using app_test::FakeReceiver;
using app_test::FakeResources;

// Each test drives the dialog on a manual loop whose virtual time moves only when Advance is
// called. The fake drivers are wrapped by ReportingDrivers, so the RunReport sees every driver
// call and event, and its console lines are collected in lines_. Mouse and receiver events are
// posted by hand through the events the dialog attached to the fakes, then handled by advancing
// the loop. Each test ends by calling Finish with an exit code and checks the console lines,
// summary lines, steps and JSON document.
constexpr EngineHandle kReceiver = 0x11;
constexpr EngineHandle kPaired = 0x22;
// Builds print in decimal in the report: build 0x0020 is read as "2.32" and 0x0022 as "2.34", as
// the expected lines below show.
constexpr ReceiverFirmware kOldReceiver{0x0002, 0x0020};
constexpr ReceiverFirmware kCurrentReceiver{0x0002, 0x0022};

// The fake mouse with the firmware text and the DFU status a real mouse gives.
struct TextMouse : app_test::FakeMouse {
  // MouseJudged overwrites this before each judging, so the report's before and after versions are
  // whatever text was set at the first and last judging.
  std::string text = "3.2.19";
  // Stays empty unless a failure test sets it; the failure reasons then name it, as "status 0x05".
  std::optional<uint8_t> status;
  std::string firmwareText() const override { return text; }
  std::optional<uint8_t> lastDfuStatus() const override { return status; }
};

class RunReportTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The arrow of "before -> after" is the UTF-8 one where the locale is UTF-8.
    previousLocale_ = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, previousLocale_.c_str());
    // The handler was built on the dialog, so it goes first; the loop keeps only a raw pointer to
    // it.
    handler_.reset();
    dialog_.reset();
    TempHome::TearDown();
  }

  void Create(Options opts = Options()) {
    // Each console line gets a newline, so tests can search lines_ for a whole line ending in
    // "\n".
    report_ = std::make_unique<RunReport>(
        opts, [this](const std::string& line) { lines_ += line + "\n"; });
    reporting_ = std::make_unique<ReportingDrivers>(
        DialogDrivers{&mouse_, &backup_, &companion_, &receiver_}, *report_);
    dialog_ =
        std::make_unique<CArvexDFUDlg>(loop_, reporting_->drivers(), opts, resources_.Finder());
    // Watched before OnInitDialog, so states entered during initialisation are reported too;
    // MissingImageFailsAtTheStart relies on this.
    report_->Watch(*dialog_);
    handler_ = std::make_unique<ReportingHandler>(*dialog_, *report_);
    // Messages reach the dialog through the reporting handler rather than directly, so the report
    // sees them as well.
    loop_.SetHandler(handler_.get());
    dialog_->OnInitDialog();
    // Advance(0) runs whatever is due now without moving virtual time.
    loop_.Advance(0);
  }

  IMouseEvents& Mouse() { return *mouse_.events; }
  IReceiverEvents& Engine() { return *receiver_.events; }
  void MouseJudged(const std::string& text, bool current) {
    mouse_.mouse = true;
    mouse_.text = text;
    // The report takes the version text from mouse_.text; the number passed differs only by
    // `current`.
    Mouse().onMouseJudged(current ? 0x00030015 : 0x00030013, current);
    loop_.Advance(0);
  }
  void ReceiverWithMouse(EngineHandle receiver, EngineHandle paired, ReceiverFirmware fw) {
    // Both records are added to the fake before the arrivals are posted, so the dialog can
    // describe each handle when it handles its arrival.
    receiver_.AddReceiver(receiver, fw);
    receiver_.AddPairedMouse(paired, receiver);
    Engine().postReceiverSideArrival(receiver);
    Engine().postReceiverSideArrival(paired);
    loop_.Advance(0);
  }
  // From the Start screen to the first image being sent.
  void StartMouseUpdate() {
    dialog_->OnStartClicked();
    loop_.Advance(0);
    // The fake's mouse flag is set to match each event before it is posted: the mouse leaves, and
    // after 1000 ms of virtual time its bootloader arrives.
    mouse_.mouse = false;
    Mouse().onVeskDetached();
    loop_.Advance(1000);
    mouse_.mouse = true;
    Mouse().onVeskBootLoaderAttached();
    loop_.Advance(0);
  }
  nlohmann::json Json() { return nlohmann::json::parse(RunJson(*report_, false)); }

  ManualLoop loop_;
  TextMouse mouse_;
  FakeBackup backup_;
  FakeCompanion companion_;
  FakeReceiver receiver_;
  FakeResources resources_;
  std::unique_ptr<RunReport> report_;
  std::unique_ptr<ReportingDrivers> reporting_;
  std::unique_ptr<CArvexDFUDlg> dialog_;
  std::unique_ptr<ReportingHandler> handler_;
  std::string lines_;
  std::string previousLocale_;
};

TEST_F(RunReportTest, FullUpdateSaysWhatWasFoundAndTheVersionsBeforeAndAfter) {
  Create();
  MouseJudged("3.2.19", false);
  ReceiverWithMouse(kReceiver, kPaired, kOldReceiver);
  ASSERT_EQ(dialog_->state(), S::Ready);
  StartMouseUpdate();
  // Two completed images finish the firmware send; the bootloader then leaves and the mouse comes
  // back judged current at 3.3.21.
  Mouse().onImageComplete();
  Mouse().onImageComplete();
  mouse_.mouse = false;
  Mouse().onVeskBootLoaderDetached();
  loop_.Advance(0);
  MouseJudged("3.3.21", true);
  Engine().postReceiverUpdateRunning();
  Engine().postReceiverUpdateProgress();
  Engine().postReceiverUpdateDone();
  loop_.Advance(0);
  // The restarted receiver returns under new handles with current firmware; that return gives the
  // "2.34" after-version and the receiver-restart step.
  Engine().postReceiverSideRemoval(kReceiver);
  Engine().postReceiverSideRemoval(kPaired);
  loop_.Advance(0);
  ReceiverWithMouse(0x33, 0x44, kCurrentReceiver);
  ASSERT_EQ(dialog_->state(), S::UpToDate);
  // The JSON below reports kExitUpToDate as exit code 0.
  report_->Finish(kExitUpToDate);

  EXPECT_NE(lines_.find("Found the mouse with firmware 3.2.19: it needs the update.\n"),
            std::string::npos)
      << lines_;
  EXPECT_NE(lines_.find("Found the receiver with firmware 2.32, the mouse paired to it: it "
                        "needs the update.\n"),
            std::string::npos)
      << lines_;
  EXPECT_NE(lines_.find("Mouse updated: 3.2.19 \u2192 3.3.21.\n"), std::string::npos) << lines_;
  EXPECT_NE(lines_.find("Receiver updated: 2.32 \u2192 2.34.\n"), std::string::npos) << lines_;
  EXPECT_EQ(report_->SummaryLines(),
            (std::vector<std::string>{"mouse: 3.2.19 \u2192 3.3.21 (updated)",
                                      "receiver: 2.32 \u2192 2.34 (updated)"}));

  const nlohmann::json json = Json();
  EXPECT_EQ(json["exit_code"], 0);
  EXPECT_EQ(json["outcome"], "up-to-date");
  EXPECT_TRUE(json["failure"].is_null());
  EXPECT_EQ(json["devices"][0]["firmware_before"], "3.2.19");
  EXPECT_EQ(json["devices"][0]["firmware_after"], "3.3.21");
  EXPECT_EQ(json["devices"][1]["firmware_after"], "2.34");
  // Every step must be a single successful attempt, and the steps must come in this order.
  std::vector<std::string> steps;
  for (const auto& step : json["steps"]) {
    steps.push_back(step["step"]);
    EXPECT_EQ(step["outcome"], "ok") << step;
    EXPECT_EQ(step["attempts"], 1) << step;
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"mouse-bootloader", "mouse-firmware", "mouse-restart",
                                      "mouse-profiles", "receiver-update", "receiver-restart"}));
}

// The dialog ends on "up to date" with /SKIPMOUSE while the mouse is still old: the report
// says so.
TEST_F(RunReportTest, SkippedMouseIsNotCalledUpToDate) {
  Options opts;
  opts.skipMouse = true;
  Create(opts);
  MouseJudged("3.2.19", false);
  ReceiverWithMouse(kReceiver, kPaired, kCurrentReceiver);
  ASSERT_EQ(dialog_->state(), S::UpToDate);
  report_->Finish(kExitUpToDate);
  EXPECT_NE(lines_.find("/SKIPMOUSE leaves it as it is"), std::string::npos) << lines_;
  EXPECT_EQ(report_->SummaryLines()[0],
            "mouse: 3.2.19, not updated: skipped by /SKIPMOUSE (older than the firmware of "
            "package 1.3.21)");
  const nlohmann::json json = Json();
  EXPECT_EQ(json["devices"][0]["action"], "skipped");
  EXPECT_EQ(json["devices"][0]["up_to_date"], false);
  EXPECT_EQ(json["devices"][1]["action"], "none");
  EXPECT_EQ(json["devices"][1]["up_to_date"], true);
}

// After the final failure: which step, which image, the mouse's status, and the attempts.
class MouseFailureTest : public RunReportTest {
 protected:
  // Each call of failOnce is one failed attempt. After kMaxMouseRetries calls the dialog is
  // Failed; the console must show the retry line for attempt 4, and the JSON must show 5 attempts.
  void FailFiveTimes(const std::function<void()>& failOnce, const std::string& reason) {
    Create();
    MouseJudged("3.2.19", false);
    ReceiverWithMouse(kReceiver, kPaired, kCurrentReceiver);
    StartMouseUpdate();
    for (int attempt = 1; attempt <= kMaxMouseRetries; ++attempt) failOnce();
    ASSERT_EQ(dialog_->state(), S::Failed);
    report_->Finish(kExitFailure);

    EXPECT_EQ(report_->failedStep(), "mouse-firmware");
    EXPECT_EQ(report_->failureReason(), reason);
    EXPECT_NE(lines_.find("Failed while sending the firmware to the mouse: " + reason + ".\n"),
              std::string::npos)
        << lines_;
    EXPECT_NE(lines_.find("Trying again: sending the firmware to the mouse, attempt 4"),
              std::string::npos)
        << lines_;
    const nlohmann::json json = Json();
    EXPECT_EQ(json["outcome"], "failed");
    EXPECT_EQ(json["failure"]["step"], "mouse-firmware");
    EXPECT_EQ(json["steps"].back()["outcome"], "failed");
    EXPECT_EQ(json["steps"].back()["attempts"], 5);
    EXPECT_EQ(json["devices"][0]["action"], "failed");
  }
};

TEST_F(MouseFailureTest, RefusedBlock) {
  FailFiveTimes(
      [this] {
        // Block 0 is requested and then refused, and the retry delay passes so the next attempt
        // starts.
        mouse_.status = 0x05;
        Mouse().onNextBlockRequested(0);
        Mouse().onDfuError();
        loop_.Advance(kDfuRetryDelayMs);
      },
      "the mouse refused block 2 of image 1 (built-in image 2000) with status 0x05 (attempt 5)");
}

TEST_F(MouseFailureTest, SilentMouse) {
  // An attempt fails here only because no event comes within the packet timeout; the reason gives
  // it as 10 s.
  FailFiveTimes([this] { loop_.Advance(kPacketTimeoutMs); },
                "no status from the mouse within 10 s after block 1 of image 1 (built-in image "
                "2000) (attempt 5)");
}

TEST_F(RunReportTest, RefusedStartBlockNamesTheFolderImage) {
  const auto folder = root_ / "firmware";
  std::filesystem::create_directories(folder);
  {
    std::ofstream image(folder / "MPM_TEST.dfu", std::ios::binary);
    // The content is arbitrary; only the file's name and path appear in the expected detail.
    image << std::string(64, 'x');
  }
  Options opts;
  opts.forceDir = arvex_test::textOf(folder);
  opts.force = true;
  Create(opts);
  MouseJudged("3.3.21", true);
  ReceiverWithMouse(kReceiver, kPaired, kCurrentReceiver);
  // With blocks failing and status 0x07, the first image is refused as soon as sending starts, so
  // the step detail names the folder file.
  mouse_.blocksSucceed = false;
  mouse_.status = 0x07;
  StartMouseUpdate();
  EXPECT_EQ(report_->steps().back().detail, "the mouse refused image 1 (" +
                                                arvex_test::textOf(folder) + "/MPM_TEST.dfu" +
                                                ") with status 0x07");
}

TEST_F(RunReportTest, ReceiverFailuresReportedByTheEngine) {
  Create();
  MouseJudged("3.3.21", true);
  ReceiverWithMouse(kReceiver, kPaired, kOldReceiver);
  dialog_->OnStartClicked();
  loop_.Advance(0);
  // Each failed job sends the dialog back to Ready, where Start is pressed again; the start after
  // the last failure fails the run instead of starting a job.
  for (int attempt = 1; attempt < kMaxReceiverAttempts; ++attempt) {
    ASSERT_EQ(dialog_->state(), S::StartReceiverUpdate);
    Engine().postReceiverUpdateRunning();
    Engine().postReceiverUpdateFailed();
    loop_.Advance(0);
    ASSERT_EQ(dialog_->state(), S::Ready);
    dialog_->OnStartClicked();
    loop_.Advance(0);
  }
  ASSERT_EQ(dialog_->state(), S::Failed);
  EXPECT_EQ(report_->failedStep(), "receiver-update");
  // The fifth start ends the run and starts no job: four attempts.
  EXPECT_EQ(report_->failureReason(),
            "the receiver update engine reported a failure (after 4 attempts)");
  EXPECT_EQ(report_->steps().back().attempts, 4);
  EXPECT_EQ(report_->SummaryLines()[1], "receiver: 2.32, not updated (the update failed)");
}

// What the devices are at the end decides what is said, whatever the engine said of its
// job: one that it called failed may have left the new firmware, one it called done may
// have left the receiver in its bootloader. And an end on "up to date" with a device that
// is not is a failure.
TEST_F(RunReportTest, ReceiverIsReportedAsItWasLastSeen) {
  struct Case {
    const char* name;
    bool jobDone;
    bool backInBootloader;  // else back with the new firmware
    const char* line;
    int exitCode;
  };
  for (const Case& c : {
           Case{"failed job, new firmware", false, false, "receiver: 2.32 \u2192 2.34 (updated)",
                0},
           Case{"done job, bootloader", true, true,
                "receiver: 2.32 \u2192 in its bootloader, not updated (the update failed)", 1},
       }) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Create();
    MouseJudged("3.3.21", true);
    ReceiverWithMouse(kReceiver, kPaired, kOldReceiver);
    dialog_->OnStartClicked();
    loop_.Advance(0);
    Engine().postReceiverUpdateRunning();
    if (c.jobDone) {
      Engine().postReceiverUpdateDone();
    } else {
      Engine().postReceiverUpdateFailed();
    }
    loop_.Advance(0);
    // The record is erased before its removal is posted, so the fake matches what the dialog is
    // told.
    receiver_.devices.erase(kReceiver);
    Engine().postReceiverSideRemoval(kReceiver);
    loop_.Advance(0);
    if (c.backInBootloader) {
      // A bootloader record has no firmware, so the summary says "in its bootloader" instead of a
      // version.
      receiver_.AddReceiver(0x55, {}, ReceiverSideDevice::Kind::ReceiverBootloader);
      Engine().postReceiverSideArrival(0x55);
      loop_.Advance(0);
    } else {
      ReceiverWithMouse(0x33, 0x44, kCurrentReceiver);
    }
    // Finish returns the exit code it settles on: a device that is not current turns kExitUpToDate
    // into 1.
    EXPECT_EQ(report_->Finish(kExitUpToDate), c.exitCode);
    EXPECT_EQ(report_->SummaryLines()[1], c.line);
    const nlohmann::json json = Json();
    EXPECT_EQ(json["devices"][1]["updated"], c.exitCode == 0);
    EXPECT_EQ(json["devices"][1]["up_to_date"], c.exitCode == 0);
    EXPECT_EQ(json["devices"][1]["in_bootloader_at_end"], c.backInBootloader);
    EXPECT_EQ(json["failure"].is_null(), c.exitCode == 0) << json.dump(2);
    // Each case calls Create again, so the previous handler and dialog go first, handler before
    // dialog.
    handler_.reset();
    dialog_.reset();
  }
}

TEST_F(RunReportTest, MissingImageFailsAtTheStart) {
  // With the main image gone, the dialog fails during OnInitDialog, before any device is seen.
  resources_.Remove(kFirmwareMainResource);
  Create();
  ASSERT_EQ(dialog_->state(), S::Failed);
  EXPECT_EQ(report_->failedStep(), "start");
  EXPECT_NE(lines_.find("Failed while loading the firmware images: a firmware image is missing."),
            std::string::npos)
      << lines_;
}

}  // namespace
}  // namespace app
