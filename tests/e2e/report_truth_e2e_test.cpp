// What the tool reports against what the simulated devices are at the end, over a seeded,
// bounded table of knob and option combinations: the whole update on the simulated mouse
// and receiver with the tool's real drivers wrapped by the reporting drivers, as the console
// runs them. For every row the JSON document, the closing lines and the exit code must tell
// what the devices are: in their bootloader or not, which firmware, up to date or not.
//
// As in the fault matrix, the dialog's timers run on virtual time, which moves on only once
// nothing has happened for a while in real time; the library's waits are shortened and the
// images small, so that a row takes a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/devio_profile_backup.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/exit_codes.h"
#include "app/linux_companion.h"
#include "app/message_loop.h"
#include "app/options.h"
#include "app/reporting_drivers.h"
#include "app/run_json.h"
#include "app/run_report.h"
#include "app/simulation.h"
#include "devio/cdevio.h"
#include "devio/device.h"
#include "devio/os/win32_timeouts.h"
#include "tests/app/fake_resources.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"
#include "tests/e2e/short_waits.h"
#include "tests/e2e/simulated_home.h"
#include "tests/engine/support/receiver_timing.h"
#include "tools/firmware/sample_firmware.h"

namespace {

using S = app::DialogState;
using std::chrono::milliseconds;

constexpr int kFirstBlocks = 48;
constexpr int kSecondBlocks = 16;
constexpr uint16_t kReceiverImageStart = 0x7BF0;
constexpr milliseconds kQuiet{300};
constexpr milliseconds kQuietUnjudged{2000};
constexpr milliseconds kQuietForGood{5000};
// A run that neither ends nor has a timer left waits for a person: it is ended as Ctrl-C
// would end it.
constexpr int64_t kVirtualBoundMs = 10 * 60 * 1000;

struct Row {
  std::string knobs;
  std::vector<std::string> args;
};

std::string Describe(const Row& row) {
  std::string text = "--simulate=" + row.knobs;
  for (const auto& a : row.args) text += " " + a;
  return text;
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << Describe(row);
}

// The combinations the issue names, then a seeded draw from the knobs and options.
std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"current-mouse,stay-in-bootloader", {}},
      {"receiver-in-bootloader", {}},
      {"receiver-in-bootloader", {"/SKIPDONGLE"}},
      {"mouse-refuse-settings", {}},
      {"late-answer=check:1", {}},
      {"current-mouse,mouse-in-bootloader", {"/FORCEREPAIRING"}},
      {"current-mouse", {"/FAILDONGLE=5"}},
      // These end at the pairing lock (the mouse never pairs: exit 5), or wait for a
      // receiver that a person would plug in again (ended as Ctrl-C ends it); what the run
      // said must still be what the devices are.
      {"drop-replay,wrong-answer=identity:1,old-receiver", {"/FORCE"}},
      {"bootloader,drop-replay", {}},
      {"lock-expires", {}},
      {"ignore-icp,come-back-late", {}},
  };
  const std::vector<std::string> knobs = {
      "current-mouse",       "current-receiver",       "old-receiver",
      "mouse-in-bootloader", "receiver-in-bootloader", "bootloader",
      "stay-in-bootloader",  "late-answer=check:1",    "wrong-answer=write:2",
      "no-answer=program:1", "mouse-refuse-settings",  "unpaired",
      "mouse-busy=2",        "mouse-refuse-block=3",   "wrong-answer=leave:1"};
  const std::vector<std::string> options = {"",
                                            "",
                                            "/FORCE",
                                            "/SKIPMOUSE",
                                            "/SKIPDONGLE",
                                            "/FORCEREPAIRING",
                                            "/FAILDONGLE=1",
                                            "/FAILMOUSE=1"};
  std::mt19937 random(20261214);
  for (int i = 0; i < 10; ++i) {
    std::string first = knobs[random() % knobs.size()];
    std::string second = knobs[random() % knobs.size()];
    Row row{second == first ? first : first + "," + second, {}};
    const std::string& option = options[random() % options.size()];
    if (!option.empty()) row.args.push_back(option);
    rows.push_back(row);
  }
  return rows;
}

class ReportTruthE2eTest : public e2e::SimulatedToolHome, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    SimulatedToolHome::SetUp();
    auto first = sample_firmware::mainContainerOptions();
    first.size = (1 + kFirstBlocks) * sample_firmware::kBlockSize;
    auto second = sample_firmware::secondContainerOptions();
    second.size = (1 + kSecondBlocks) * sample_firmware::kBlockSize;
    resources_.Set(app::kFirmwareMainResource, sample_firmware::makeMouseContainer(first));
    resources_.Set(app::kFirmwareSecondResource, sample_firmware::makeMouseContainer(second));
    sample_firmware::ReceiverImageOptions receiver;
    receiver.start = kReceiverImageStart;
    const std::string hex = sample_firmware::makeReceiverHex(receiver);
    resources_.Set(app::kFirmwareReceiverResource, std::vector<uint8_t>(hex.begin(), hex.end()));
  }

  // Quick to change modes and to pair, unless the row's knobs say otherwise.
  void Simulate(const std::string& knobs) {
    app::SimulationSetup setup;
    std::string error;
    ASSERT_TRUE(
        app::ParseSimulationKnobs("bootloader-delay=50,return-delay=50," + knobs, setup, &error))
        << error;
    setup.mouse.leaveDelay = milliseconds(20);
    setup.mouse.reappearDelay = milliseconds(20);
    setup.mouseFaults.latency = std::chrono::microseconds(0);
    setup.receiver.config.autoPairDelay = milliseconds(50);
    sim_ = std::make_unique<app::Simulation>(setup);
  }

  struct Outcome {
    int exitCode = -1;
    nlohmann::json json;
    std::vector<std::string> summary;
  };

  // One run as the console runs it with --yes: Start pressed whenever the update is offered;
  // the exit code as the console gives it, then as the report bears it out.
  Outcome Run(const Row& row) {
    app::options() = app::Options();
    app::ParseLaunchOptions(row.args, app::options());
    app::ResetFinalErrorShownForTesting();
    int64_t now = 0;
    app::MessageLoop loop([&] { return now; });
    app::DevioMouseDriver mouse(
        []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
    app::DevioProfileBackup backup([&mouse] { return mouse.mouse(); });
    auto companion = app::LinuxCompanion::ForSimulatedHardware();
    app_test::FreshReceiverEngine(sim_->sharedBackend(), enginetest::KnobTiming(row.knobs, false));
    app::RovaReceiverDriver receiver;
    e2e::ShortWaits shorten(e2e::ShortDeviceTimings());
    shorten.subscribe(devio::cdevio().shared_ptr(), devio::Delivery::Immediate);
    app::RunReport report(app::options(), {});
    app::ReportingDrivers reporting({&mouse, &backup, companion.get(), &receiver}, report);
    Outcome outcome;
    {
      app::CArvexDFUDlg dialog(loop, reporting.drivers(), app::options(), resources_.Finder());
      report.Watch(dialog);
      app::ReportingHandler handler(dialog, report);
      loop.SetHandler(&handler);
      dialog.OnInitDialog();

      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto lastWork = std::chrono::steady_clock::now();
      bool startOffered = false;
      bool stuck = false;
      while (dialog.state() != S::UpToDate && dialog.state() != S::Failed && !loop.finished()) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "no end in real time, in state " << dialog.state();
          stuck = true;
          break;
        }
        // With --yes the run ends once the pairing lock was opened for the last time.
        if (dialog.pairingGaveUp()) break;
        const bool offered = loop.visible(app::kIdcStart) && dialog.state() == S::Ready;
        if (offered && !startOffered) dialog.OnStartClicked();
        startOffered = offered;
        if (loop.RunReady() > 0) {
          lastWork = std::chrono::steady_clock::now();
          continue;
        }
        loop.WaitForWork(2);
        const bool judged = dialog.mouseChecked() && dialog.receiverChecked();
        if (std::chrono::steady_clock::now() - lastWork <= (judged ? kQuiet : kQuietUnjudged)) {
          continue;
        }
        if (holdVirtualTime_ && holdVirtualTime_()) continue;
        const auto due = loop.NextTimerDue();
        if (!due) {
          // No timer: the devices or the engine may still be at work (an update job runs
          // without one); a run quiet for long with nothing to wait for waits for a person.
          if (std::chrono::steady_clock::now() - lastWork > kQuietForGood) {
            stuck = true;
            break;
          }
          continue;
        }
        lastWork = std::chrono::steady_clock::now();
        if (*due > kVirtualBoundMs) {
          stuck = true;
          break;
        }
        now = *due;
      }
      int code = app::kExitInterrupted;
      if (!stuck && dialog.pairingGaveUp()) {
        code = app::kExitNotPaired;
      } else if (!stuck && dialog.state() == S::UpToDate) {
        code = app::kExitUpToDate;
      } else if (!stuck && dialog.state() == S::Failed) {
        code = app::kExitFailure;
      }
      outcome.exitCode = report.Finish(code);
    }
    outcome.json = nlohmann::json::parse(app::RunJson(report, true));
    outcome.summary = report.SummaryLines();
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    return outcome;
  }

  app_test::FakeResources resources_;
  // While this says so, the dialog's virtual time stands still (the devices' real time runs).
  std::function<bool()> holdVirtualTime_;
};

std::string MouseText(sim::BcdVersion v) {
  char text[32];
  std::snprintf(text, sizeof text, "%x.%x.%02x", v.version >> 8, v.version & 0xFF, v.build);
  return text;
}

TEST_P(ReportTruthE2eTest, ReportTellsWhatTheDevicesAre) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Simulate(row.knobs));
  const Outcome outcome = Run(row);
  std::printf("[ ROW      ] %s: exit %d\n", Describe(row).c_str(), outcome.exitCode);

  struct Real {
    const char* kind;
    bool inBootloader;
    std::string firmware;  // as the tool writes it; empty when there is none to read
    bool current;
  };
  const auto receiverApp = sim_->receiver().application();
  std::string receiverText;
  if (receiverApp) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02x", receiverApp->release, receiverApp->build);
    receiverText = text;
  }
  const Real reals[] = {
      {"mouse", sim_->mouse().inBootloader(), MouseText(sim_->mouse().mainFirmware()),
       !sim_->mouse().inBootloader() && MouseText(sim_->mouse().mainFirmware()) == "3.3.21"},
      {"receiver", sim_->receiver().inBootloader(), receiverText,
       !sim_->receiver().inBootloader() && receiverApp &&
           *receiverApp == sim::kCurrentReceiverFirmware},
  };
  const nlohmann::json& json = outcome.json;
  EXPECT_EQ(json["exit_code"], outcome.exitCode);
  bool allUpToDate = true;
  for (size_t i = 0; i < 2; ++i) {
    const Real& real = reals[i];
    const nlohmann::json& device = json["devices"][i];
    SCOPED_TRACE(std::string(real.kind) + ": " + device.dump());
    if (!device["found"].get<bool>()) {
      allUpToDate = false;
      continue;
    }
    EXPECT_EQ(device["in_bootloader_at_end"], real.inBootloader);
    EXPECT_EQ(device["up_to_date"], real.current);
    if (!real.inBootloader) {
      const nlohmann::json last =
          device["firmware_after"].is_null() ? device["firmware_before"] : device["firmware_after"];
      EXPECT_EQ(last, real.firmware);
    }
    if (device["updated"].get<bool>()) {
      EXPECT_TRUE(real.current);
    }
    if (!real.current && device["action"] != "skipped") allUpToDate = false;
    const std::string& line = outcome.summary[i];
    EXPECT_EQ(line.find(real.inBootloader ? std::string("in its bootloader") : real.firmware) !=
                  std::string::npos,
              true)
        << line;
    EXPECT_EQ(line.find("(updated") != std::string::npos, device["updated"].get<bool>()) << line;
  }
  // The failure aids may fail a run whose last job in fact went through: the failure then
  // says it was simulated.
  const bool simulatedFailure =
      !json["failure"].is_null() &&
      json["failure"]["reason"].get<std::string>().find("simulated") != std::string::npos;
  if (outcome.exitCode == app::kExitUpToDate ||
      (outcome.exitCode == app::kExitFailure && !simulatedFailure)) {
    EXPECT_EQ(outcome.exitCode == app::kExitUpToDate, allUpToDate);
    EXPECT_EQ(json["failure"].is_null(), outcome.exitCode == app::kExitUpToDate) << json.dump(2);
  }
  // Not paired: the firmware is done, the pairing is the failure.
  if (outcome.exitCode == app::kExitNotPaired) {
    EXPECT_TRUE(allUpToDate);
    EXPECT_EQ(json["failure"]["step"], "pairing") << json.dump(2);
  }
}

// The receiver's notification that the pairing lock closed is lost, every time: the run
// must still end, on the lock's own bound, as the unattended run ends when the mouse does
// not pair.
TEST_F(ReportTruthE2eTest, APairingLockWhoseClosingIsNeverReportedEndsTheRunNotPaired) {
  const Row row{
      "current-mouse,current-receiver,unpaired,lock-expires,lock-seconds=1,"
      "lose-lock-closed",
      {}};
  ASSERT_NO_FATAL_FAILURE(Simulate(row.knobs));
  // Each opening really closes, unheard, before the dialog's time moves on.
  holdVirtualTime_ = [this] { return sim_->receiver().lockOpen(); };
  const Outcome outcome = Run(row);
  EXPECT_EQ(outcome.exitCode, app::kExitNotPaired);
  EXPECT_EQ(outcome.json["failure"]["step"], "pairing") << outcome.json.dump(2);
  EXPECT_EQ(sim_->receiver().faultsStruck(), app::kMaxPairingLockOpenings);
  // The trace log is UTF-16LE; the line looked for is ASCII.
  std::ifstream in(documents_ / "ArvexFirmwareUpdate.log", std::ios::binary);
  std::string trace;
  for (char c : std::string(std::istreambuf_iterator<char>(in), {})) {
    if (c != '\0') trace += c;
  }
  size_t unreported = 0;
  for (size_t at = trace.find("closing was not reported"); at != std::string::npos;
       at = trace.find("closing was not reported", at + 1)) {
    ++unreported;
  }
  EXPECT_EQ(unreported, static_cast<size_t>(app::kMaxPairingLockOpenings)) << trace;
}

INSTANTIATE_TEST_SUITE_P(Combinations, ReportTruthE2eTest, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return "Row" + std::to_string(info.index);
                         });

}  // namespace
