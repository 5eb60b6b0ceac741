// The tool as scripts run it: its own process, output to pipes, no terminal on standard
// input, on the simulated devices (or on this machine's, where there are none).
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/app/test_env.h"
#include "tests/app/tool_process.h"

namespace {

using namespace std::chrono_literals;
using app_test::RunToolWith;
using app_test::ToolRun;
using app_test::ToolSpec;

class ConsoleScriptsE2eTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("ARVEX_PLATFORM");
    setenv("LANG", "C.UTF-8", 1);
  }
  static ToolSpec Spec(std::vector<std::string> args, bool separateStderr = false) {
    ToolSpec spec;
    spec.args = std::move(args);
    spec.separateStderr = separateStderr;
    spec.limit = 180s;
    return spec;
  }
  std::string Trace() { return app_test::ReadTraceLog(documents_ / "ArvexFirmwareUpdate.log"); }

  // A run with --json whose simulated devices' state at the end is read back too.
  struct JudgedRun {
    ToolRun run;
    nlohmann::json report;   // what the tool said
    nlohmann::json devices;  // what the simulated devices are
  };
  JudgedRun RunJudged(std::vector<std::string> args) {
    const std::string stateFile = (root_ / "simulation-state.json").string();
    setenv("ARVEX_SIMULATION_STATE", stateFile.c_str(), 1);
    args.insert(args.end(), {"--console", "--yes", "--json"});
    JudgedRun judged;
    judged.run = RunToolWith(Spec(args, /*separateStderr=*/true));
    unsetenv("ARVEX_SIMULATION_STATE");
    EXPECT_NO_THROW(judged.report = nlohmann::json::parse(judged.run.out)) << judged.run.out;
    std::ifstream in(stateFile);
    EXPECT_NO_THROW(judged.devices = nlohmann::json::parse(in)) << stateFile;
    return judged;
  }
  // The number of update jobs the receiver engine accepted, from the trace log.
  int ReceiverJobs() {
    const std::string trace = Trace();
    const std::regex started(R"(Rova_ForceDFU\(0x[0-9a-f]+, [^)]*\): Success)");
    return static_cast<int>(
        std::distance(std::sregex_iterator(trace.begin(), trace.end(), started), {}));
  }
};

// The document, the console's closing lines and the exit code all say what the simulated
// devices are at the end.
void ExpectReportAgreesWithDevices(const ToolRun& run, const nlohmann::json& report,
                                   const nlohmann::json& devices) {
  ASSERT_TRUE(report.is_object());
  ASSERT_TRUE(devices.is_object());
  EXPECT_EQ(report["exit_code"], run.exitCode);
  const std::map<std::string, std::string> current = {{"mouse", "3.3.21"}, {"receiver", "2.34"}};
  bool allUpToDate = true;
  for (const auto& device : report["devices"]) {
    const std::string kind = device["kind"];
    const nlohmann::json& real = devices[kind];
    SCOPED_TRACE(kind + ": " + device.dump() + "\nreal: " + real.dump());
    if (!device["found"].get<bool>()) {
      allUpToDate = false;
      continue;
    }
    const bool realCurrent =
        !real["in_bootloader"].get<bool>() && real["firmware"] == current.at(kind);
    EXPECT_EQ(device["in_bootloader_at_end"], real["in_bootloader"]);
    EXPECT_EQ(device["up_to_date"], realCurrent);
    if (!real["in_bootloader"].get<bool>()) {
      const nlohmann::json last =
          device["firmware_after"].is_null() ? device["firmware_before"] : device["firmware_after"];
      EXPECT_EQ(last, real["firmware"]);
    }
    if (device["updated"].get<bool>()) {
      EXPECT_TRUE(realCurrent);
    }
    const bool skipped = device["action"] == "skipped";
    if (!realCurrent && !skipped) allUpToDate = false;
    // The console's closing line for the device says the same.
    const std::string line = "\n" + kind + ": ";
    const size_t at = run.err.rfind(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string said = run.err.substr(at + 1, run.err.find('\n', at + 1) - at - 1);
    if (real["in_bootloader"].get<bool>()) {
      EXPECT_NE(said.find("in its bootloader"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(real["firmware"].get<std::string>()), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("(updated") != std::string::npos, device["updated"].get<bool>()) << said;
  }
  // The failure aids may fail a run whose last job in fact went through: the failure then
  // says it was simulated.
  const bool simulatedFailure =
      !report["failure"].is_null() &&
      report["failure"]["reason"].get<std::string>().find("simulated") != std::string::npos;
  if (!simulatedFailure) {
    EXPECT_EQ(run.exitCode == 0, allUpToDate) << run.err;
  }
  EXPECT_EQ(report["failure"].is_null(), run.exitCode == 0) << report.dump(2);
}

// A full update of both devices written to a pipe: a line per tenth of each bar and no
// redraws, the firmware before and after of each device.
TEST_F(ConsoleScriptsE2eTest, FullUpdateToAPipeIsShortAndSaysTheVersions) {
  const ToolRun run = RunToolWith(Spec({"--simulate", "--console", "--yes", "/FORCE"}));
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_LT(run.out.size(), 20u * 1024) << run.out;
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Found the mouse with firmware 3.2.19"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Mouse updated: 3.2.19 \u2192 3.3.21."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Found the receiver with firmware "), std::string::npos) << run.out;
  // Nobody is asked to click what --yes presses.
  EXPECT_EQ(run.out.find("Click 'Start'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Starting the firmware update (--yes)."), std::string::npos) << run.out;
  // The closing summary, after the dialog's last text.
  const size_t done = run.out.find("Your device is up to date.");
  const size_t mouse = run.out.find("mouse: 3.2.19 \u2192 3.3.21 (updated)");
  const size_t receiver = run.out.find("(updated)", mouse + 1);
  ASSERT_NE(done, std::string::npos) << run.out;
  EXPECT_LT(done, mouse) << run.out;
  EXPECT_NE(receiver, std::string::npos) << run.out;
}

// --json: standard output holds the document and nothing else; it says what happened.
TEST_F(ConsoleScriptsE2eTest, JsonDocumentOnStandardOutput) {
  const ToolRun run =
      RunToolWith(Spec({"--simulate", "--yes", "--json", "/SKIPMOUSE"}, /*separateStderr=*/true));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  nlohmann::json json;
  ASSERT_NO_THROW(json = nlohmann::json::parse(run.out)) << run.out;
  EXPECT_EQ(json["exit_code"], 0);
  EXPECT_EQ(json["outcome"], "up-to-date");
  EXPECT_EQ(json["simulated"], true);
  EXPECT_GT(json["duration_seconds"].get<double>(), 0.0);
  ASSERT_EQ(json["devices"].size(), 2u);
  EXPECT_EQ(json["devices"][0]["kind"], "mouse");
  EXPECT_EQ(json["devices"][0]["firmware_before"], "3.2.19");
  EXPECT_EQ(json["devices"][0]["action"], "skipped");
  EXPECT_EQ(json["devices"][0]["reason"], "/SKIPMOUSE");
  EXPECT_EQ(json["devices"][1]["kind"], "receiver");
  EXPECT_TRUE(json["failure"].is_null());
  // The people's lines went to standard error, the skipped mouse called what it is.
  EXPECT_NE(run.err.find("Your device is up to date."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("mouse: 3.2.19, not updated: skipped by /SKIPMOUSE"), std::string::npos)
      << run.err;
}

// Nobody can press Enter: the tool says so at once instead of waiting for ever.
TEST_F(ConsoleScriptsE2eTest, NoTerminalWithoutYesExitsAtOnce) {
  const ToolRun run = RunToolWith(Spec({"--console", "--simulate"}, true));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_LT(run.took, 5s);
  EXPECT_NE(run.err.find("standard input is not a terminal"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// No device on this machine: --wait ends the wait with its own exit code, and says what it
// saw and what to check.
TEST_F(ConsoleScriptsE2eTest, WaitRunsOutWithoutDevices) {
  const ToolRun run = RunToolWith(Spec({"--yes", "--wait=1", "--json"}, true));
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_LT(run.took, 15s);
  EXPECT_NE(run.err.find("No device ready after 1 s (--wait): giving up."), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Seen so far: no mouse, no receiver."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("hidraw"), std::string::npos) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["exit_code"], 3);
  EXPECT_EQ(json["outcome"], "no-device");
  EXPECT_NE(Trace().find("--wait ran out"), std::string::npos);
}

constexpr char kConnect[] =
    "Please plug Arvex Tessaro wireless receiver directly into a USB port, connect Arvex "
    "Tessaro to PC using USB data cable, and ensure Arvex Tessaro is turned on.";

// --wait is for finding the devices: devices that are there are read however short it is,
// a receiver waiting for its paired mouse is given the dialog's own wait, and once the
// update has started (a receiver restarting late after its flash) it no longer applies.
// While devices are there and being read, the console does not ask to plug them in.
TEST_F(ConsoleScriptsE2eTest, WaitCoversFindingTheDevicesOnly) {
  const struct {
    const char* knobs;
    const char* wait;
    bool devicesThroughout;  // nothing is ever missing
  } cases[] = {
      {"current-mouse,current-receiver", "--wait=0", true},
      {"current-mouse,current-receiver,unpaired", "--wait=5", true},
      {"current-mouse,come-back-late", "--wait=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.knobs) + " " + c.wait);
    const ToolRun run =
        RunToolWith(Spec({std::string("--simulate=mouse-latency=0,") + c.knobs, c.wait, "--yes"}));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("Your device is up to date."), std::string::npos) << run.out;
    if (c.devicesThroughout) {
      EXPECT_EQ(run.out.find(kConnect), std::string::npos) << run.out;
    }
    // Only the receiver needs the update: nothing is said of preparing the mouse.
    EXPECT_EQ(run.out.find("Preparing mouse firmware update"), std::string::npos) << run.out;
  }
}

// The mouse never pairs while the pairing lock is open: after the lock's last opening an
// unattended run ends, with its own exit code and what to do, instead of waiting for ever.
// A receiver paired to another device only (its name not the mouse's) is judged by its
// firmware, and the tool then asks for the mouse's pairing in the same way.
TEST_F(ConsoleScriptsE2eTest, PairingThatDoesNotHappenEndsTheUnattendedRun) {
  const struct {
    const char* knobs;
    const char* option;
    const char* said;
  } cases[] = {
      {"current-mouse,current-receiver,mouse-name=Other", "--yes",
       "The receiver has a device paired that is not the Arvex Tessaro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    const ToolRun run = RunToolWith(Spec(
        {std::string("--simulate=lock-seconds=1,") + c.knobs, "--console", "--yes", c.option}));
    EXPECT_EQ(run.exitCode, 5) << run.out;
    EXPECT_LT(run.took, 60s);
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("The mouse did not pair with the receiver while its pairing lock was "
                           "open (3 times)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("run arvex-firmware-update again"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Press Enter"), std::string::npos) << run.out;
  }
}

// The pairing lock opened the moment the receiver is back from its update, before the
// receiver's notifications are switched on again: its opening and closing must still be
// heard, so the run ends on the reported closings rather than on the dialog's bound.
TEST_F(ConsoleScriptsE2eTest, PairingLockOpenedAsTheReceiverReturnsEndsTheRun) {
  const ToolRun run = RunToolWith(Spec({"--simulate=lock-seconds=1,current-mouse,lock-expires",
                                        "--console", "--yes", "/FORCEREPAIRING"}));
  EXPECT_EQ(run.exitCode, 5) << run.out;
  EXPECT_NE(run.out.find("Receiver updated"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The mouse did not pair with the receiver while its pairing lock was "
                         "open (3 times)"),
            std::string::npos)
      << run.out;
  const std::string trace = Trace();
  EXPECT_EQ(trace.find("closing was not reported"), std::string::npos) << trace;
}

// A mouse whose version is this package's but whose second firmware is old needs the
// update: the console says why, rather than leaving "3.3.21 needs the update" unexplained.
TEST_F(ConsoleScriptsE2eTest, MouseWithAnOldSecondFirmwareSaysWhyItIsUpdated) {
  const ToolRun run = RunToolWith(
      Spec({"--simulate=mouse-latency=0,mouse-firmware=3.3.21,current-receiver", "--yes"}));
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("The mouse's main firmware is current, but its second firmware is "
                         "older: the mouse is updated."),
            std::string::npos)
      << run.out;
}

// A receiver the engine announces but whose firmware cannot be read is there: the console
// says so while it waits, instead of "no receiver".
TEST_F(ConsoleScriptsE2eTest, WaitingLinesNameAReceiverNotReadYet) {
  const ToolRun run =
      RunToolWith(Spec({"--simulate=no-mouse,firmware=00.02.0021", "--wait=1", "--yes"}));
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_NE(run.out.find("Seen so far: no mouse, the receiver (not read yet)."), std::string::npos)
      << run.out;
}

// A receiver that does not enter its bootloader: the engine waits for it each attempt; the
// console says what for and how long rather than showing "Preparing" alone for minutes.
TEST_F(ConsoleScriptsE2eTest, ReceiverBootloaderWaitIsSaid) {
  ToolSpec spec = Spec({"--simulate=current-mouse,ignore-icp", "--console", "--yes"});
  spec.waitFor = "Waiting for the receiver to restart in its bootloader";
  spec.signal = SIGKILL;  // the attempts take minutes, and Ctrl-C is refused meanwhile
  const ToolRun run = RunToolWith(spec);
  EXPECT_NE(run.out.find("Waiting for the receiver to restart in its bootloader: up to 60 s for "
                         "each of at most 4 attempts."),
            std::string::npos)
      << run.out;
  EXPECT_LT(run.took, 30s);
}

TEST_F(ConsoleScriptsE2eTest, ForceDirThatDoesNotExistIsReported) {
  const std::string missing = (root_ / "no-such-folder").string();
  const ToolRun run = RunToolWith(Spec(
      {"--simulate", "--console", "--yes", "/FORCEDIR=" + missing, "/SKIPMOUSE", "/SKIPDONGLE"},
      true));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string said =
      "firmware folder \"" + missing + "\": No such file or directory: using the built-in images";
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  EXPECT_NE(Trace().find(said), std::string::npos);
}

// --list: what is there and whether it is current; nothing is updated.
TEST_F(ConsoleScriptsE2eTest, ListShowsTheDevicesWithoutUpdating) {
  const ToolRun run = RunToolWith(Spec({"--simulate", "--list", "--json"}, true));
  EXPECT_EQ(run.exitCode, 4) << run.err;  // the simulated mouse is old
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["mode"], "list");
  EXPECT_EQ(json["outcome"], "update-available");
  std::map<std::string, nlohmann::json> byKind;
  for (const auto& device : json["devices"]) byKind[device["kind"]] = device;
  ASSERT_TRUE(byKind.count("mouse")) << run.out;
  EXPECT_EQ(byKind["mouse"]["firmware"], "3.2.19");
  EXPECT_EQ(byKind["mouse"]["up_to_date"], false);
  ASSERT_TRUE(byKind.count("receiver")) << run.out;
  EXPECT_FALSE(byKind["receiver"]["up_to_date"].is_null());
  EXPECT_NE(run.err.find("mouse: the mouse on its cable, firmware 3.2.19, needs the update"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Trace().find("SendNextPacket"), std::string::npos) << "nothing was sent";
}

// A receiver that restarts into its bootloader after every update is not updated, and the
// run says so however it ends.
TEST_F(ConsoleScriptsE2eTest, ReceiverLeftInItsBootloaderIsNotReportedUpdated) {
  const JudgedRun judged = RunJudged({"--simulate=current-mouse,stay-in-bootloader"});
  EXPECT_EQ(judged.run.exitCode, 1) << judged.run.err;
  ExpectReportAgreesWithDevices(judged.run, judged.report, judged.devices);
  const nlohmann::json& receiver = judged.report["devices"][1];
  EXPECT_EQ(receiver["updated"], false);
  EXPECT_EQ(receiver["action"], "failed");
  EXPECT_NE(judged.run.err.find("receiver: 2.21 \u2192 in its bootloader, not updated"),
            std::string::npos)
      << judged.run.err;
}

// A receiver found in its bootloader is found, and updated, with /SKIPDONGLE too: a
// bootloader has no firmware to leave as it is.
TEST_F(ConsoleScriptsE2eTest, ReceiverFoundInItsBootloaderIsReportedFoundAndUpdated) {
  for (const char* skip : {"", "/SKIPDONGLE"}) {
    SCOPED_TRACE(skip);
    std::vector<std::string> args = {"--simulate=receiver-in-bootloader,current-mouse"};
    if (*skip != 0) args.push_back(skip);
    const JudgedRun judged = RunJudged(args);
    EXPECT_EQ(judged.run.exitCode, 0) << judged.run.err;
    ExpectReportAgreesWithDevices(judged.run, judged.report, judged.devices);
    const nlohmann::json& receiver = judged.report["devices"][1];
    EXPECT_EQ(receiver["found"], true);
    EXPECT_EQ(receiver["bootloader"], true);
    EXPECT_EQ(receiver["updated"], true);
    EXPECT_NE(judged.run.err.find("Found the receiver in its bootloader"), std::string::npos);
    EXPECT_NE(judged.run.err.find("Receiver updated: firmware 2.34 now."), std::string::npos)
        << judged.run.err;
  }
}

// The mouse refuses its settings back: the update still succeeded, but the user is told
// that the settings are kept for the next run, and the step says it failed.
TEST_F(ConsoleScriptsE2eTest, RefusedProfileRestoreIsReportedAndKept) {
  const JudgedRun judged = RunJudged({"--simulate=mouse-refuse-settings", "/SKIPDONGLE"});
  EXPECT_EQ(judged.run.exitCode, 0) << judged.run.err;
  ExpectReportAgreesWithDevices(judged.run, judged.report, judged.devices);
  EXPECT_EQ(judged.report["devices"][0]["settings"], "kept-for-next-run");
  bool stepSeen = false;
  for (const auto& step : judged.report["steps"]) {
    if (step["step"] != "mouse-profiles") continue;
    stepSeen = true;
    EXPECT_EQ(step["outcome"], "failed") << step;
  }
  EXPECT_TRUE(stepSeen) << judged.report.dump(2);
  EXPECT_NE(judged.run.err.find("they are kept, and written back the next time this tool sees "
                                "the mouse"),
            std::string::npos)
      << judged.run.err;
  EXPECT_NE(Trace().find("the mouse's profiles were not written back"), std::string::npos);
}

// /FAILDONGLE=: every attempt counted is a job the engine ran; the failures asked for
// come, and the run ends as the receiver is.
TEST_F(ConsoleScriptsE2eTest, SimulatedReceiverFailuresCountTheEnginesJobs) {
  const struct {
    const char* failures;
    int jobs;
    int exitCode;
  } kCases[] = {{"/FAILDONGLE=2", 3, 0}, {"/FAILDONGLE=5", 4, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failures);
    const JudgedRun judged = RunJudged({"--simulate=current-mouse", c.failures});
    EXPECT_EQ(judged.run.exitCode, c.exitCode) << judged.run.err;
    ExpectReportAgreesWithDevices(judged.run, judged.report, judged.devices);
    EXPECT_EQ(ReceiverJobs(), c.jobs) << Trace();
    int attempts = 0;
    for (const auto& step : judged.report["steps"]) {
      if (step["step"] == "receiver-update") attempts = step["attempts"];
    }
    EXPECT_EQ(attempts, c.jobs) << judged.report.dump(2);
    if (c.exitCode != 0) {
      EXPECT_NE(judged.report["failure"]["reason"].get<std::string>().find("(after 4 attempts)"),
                std::string::npos)
          << judged.report.dump(2);
    }
    std::filesystem::remove(documents_ / "ArvexFirmwareUpdate.log");
  }
}

}  // namespace
