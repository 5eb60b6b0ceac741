// Runs the whole tool as a user's script would, "arvex-firmware-update --simulate --console
// --yes", on the default simulation (an old mouse on its cable, an old receiver with the
// mouse paired), and prints:
//  (a) the wall time of the whole run, process start to exit, over the sum of the two flash
//      floors: every mouse firmware block, and every receiver command of the update, at one
//      1 ms USB frame each;
//  (b) the peak resident set size of the tool's process.
// The phases come from the tool's trace log; the simulated devices' own pauses (mode
// changes, erase, the user pairing the mouse) are printed beside them, for reading (a).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kFrameSeconds = 0.001;

// Data lines of an Intel HEX file (record type 00).
size_t HexDataLines(const fs::path& file) {
  std::ifstream in(file);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 8 && line[0] == ':' && line.compare(7, 2, "00") == 0) ++lines;
  }
  return lines;
}

// The receiver's commands in one update: "ICP", the memory window, the erase, per group of
// eight lines a buffer clear, one write per line and a program, the check, the restart.
size_t ReceiverCommands(size_t lines) {
  const size_t groups = (lines + 7) / 8;
  return 1 + 1 + 1 + groups + lines + groups + 1 + 1;
}

std::string ReadAscii(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  for (char c : std::string(std::istreambuf_iterator<char>(in), {})) {
    if (c != '\0' && static_cast<unsigned char>(c) < 0x80) text += c;
  }
  return text;
}

// Seconds of the trace log's first switch into state `to` (after `after`), or -1.
double FirstSwitch(const std::string& trace, int to, double after = 0) {
  static const std::regex kSwitch(
      "(\\d+\\.\\d+): CArvexDFUDlg::SwitchToState\\(\\) called from "
      "\\d+ to (\\d+)");
  for (std::sregex_iterator it(trace.begin(), trace.end(), kSwitch), end; it != end; ++it) {
    const double at = std::stod((*it)[1]);
    if (std::stoi((*it)[2]) == to && at >= after) return at;
  }
  return -1;
}

}  // namespace

int main() {
  const arvex_bench::Sandbox sandbox("bench-tool-run");
  if (!sandbox.ok()) return 2;
  const std::string& root = sandbox.root();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("ARVEX_DEBUG_OUTPUT");
  setenv("LANG", "C.UTF-8", 1);

  const fs::path firmware = ARVEX_SAMPLE_FIRMWARE_DIR;
  const size_t mouseBlocks =
      (fs::file_size(firmware / "MPM01_D0.dfu") + fs::file_size(firmware / "RQI01_D0.dfu")) / 16;
  const size_t receiverCommands = ReceiverCommands(HexDataLines(firmware / "receiver.hex"));
  const double floor = (mouseBlocks + receiverCommands) * kFrameSeconds;

  std::vector<std::string> args = {ARVEX_TOOL_PATH, "--simulate", "--console", "--yes"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = root + "/output.txt";
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, ARVEX_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "bench_tool_run: cannot start %s\n", ARVEX_TOOL_PATH);
    return 2;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string trace = ReadAscii(root + "/Documents/ArvexFirmwareUpdate.log");
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::ifstream out(output);
    std::fprintf(stderr, "bench_tool_run: the run did not end up to date (status %d):\n%s\n",
                 status, std::string(std::istreambuf_iterator<char>(out), {}).c_str());
  }

  // Phases, from the trace (seconds since the tool started).
  const double started = FirstSwitch(trace, 17);
  const double mouseDone = FirstSwitch(trace, 7, started);
  const double receiverStart = FirstSwitch(trace, 12, mouseDone);
  const double receiverDone = FirstSwitch(trace, 16, receiverStart);
  const double pairing = FirstSwitch(trace, 8, receiverDone);
  const double end = FirstSwitch(trace, 15, pairing);

  // What the simulated devices take of their own accord.
  const sim::MouseConfig mouse;
  const sim::ReceiverConfig receiver;
  using Seconds = std::chrono::duration<double>;
  const double mousePauses = 2 * Seconds(mouse.leaveDelay + mouse.reappearDelay).count();
  const double receiverPauses =
      Seconds(receiver.leaveDelay + receiver.bootloaderArrival + receiver.eraseTime +
              receiver.checkTime + receiver.leaveDelay + receiver.restartDelay)
          .count();
  const double userPairs = Seconds(receiver.autoPairDelay).count();

  if (!ok) return 1;

  std::printf("floors: %zu mouse blocks + %zu receiver commands at 1 ms = %.2f s\n", mouseBlocks,
              receiverCommands, floor);
  std::printf("(a) whole run / flash floors: %.3f (%.2f s / %.2f s)\n", wall / floor, wall, floor);
  std::printf("(b) peak RSS: %.1f MB\n", usage.ru_maxrss / 1024.0);
  std::printf(
      "phases (s): start %.2f | mouse %.2f | to receiver %.2f | receiver %.2f | "
      "to pairing %.2f | pairing %.2f | after %.2f\n",
      started, mouseDone - started, receiverStart - mouseDone, receiverDone - receiverStart,
      pairing - receiverDone, end - pairing, wall - end);
  std::printf("simulated devices' own pauses (s): mouse %.2f, receiver %.2f, user pairing %.2f\n",
              mousePauses, receiverPauses, userPairs);
  return 0;
}
