// Runs the tool as its own process, as a user or a script does, and collects what it
// prints. ARVEX_TOOL_PATH names the executable.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace app_test {

struct ToolRun {
  std::string out;  // standard output and error, interleaved as written
  std::string err;  // standard error, when it was kept apart (then `out` is stdout alone)
  int exitCode = -1;
  std::chrono::milliseconds took{0};
};

struct ToolSpec {
  std::vector<std::string> args;
  std::string waitFor;  // send `signal` once the output holds this
  int signal = 0;
  std::chrono::seconds limit = std::chrono::seconds(20);
  bool separateStderr = false;
  // Standard input a terminal (a pseudo-terminal nobody types on), as in an interactive
  // shell; otherwise /dev/null, as in a script or a service.
  bool terminalStdin = false;
  // After `signal`: send `thenSignal` once the output holds `thenWaitFor` as well.
  std::string thenWaitFor;
  int thenSignal = 0;
  // Stop reading and close the output pipes once `waitFor` was seen (a terminal or a
  // reader that went away); the run is then followed to its exit code only.
  bool closeOutput = false;
};

inline ToolRun RunToolWith(const ToolSpec& spec) {
  int outFds[2];
  int errFds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(outFds, O_CLOEXEC), 0);
  if (spec.separateStderr) {
    EXPECT_EQ(::pipe2(errFds, O_CLOEXEC), 0);
  }
  int terminal = -1;
  std::string terminalName;
  if (spec.terminalStdin) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(::grantpt(terminal), 0);
    EXPECT_EQ(::unlockpt(terminal), 0);
    terminalName = ::ptsname(terminal);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, spec.separateStderr ? errFds[1] : outFds[1], 2);
  if (spec.terminalStdin) {
    posix_spawn_file_actions_addopen(&actions, 0, terminalName.c_str(), O_RDONLY | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<std::string> all = {ARVEX_TOOL_PATH};
  all.insert(all.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ARVEX_TOOL_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFds[1]);
  if (spec.separateStderr) ::close(errFds[1]);

  ToolRun run;
  bool signalled = spec.signal == 0;
  bool signalledAgain = spec.thenSignal == 0;
  const auto deadline = started + spec.limit;
  bool outOpen = true;
  bool errOpen = spec.separateStderr;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{outOpen ? outFds[0] : -1, POLLIN, 0}, {errOpen ? errFds[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, 50) > 0) {
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
          continue;
        }
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (!signalled && (run.out.find(spec.waitFor) != std::string::npos ||
                       run.err.find(spec.waitFor) != std::string::npos)) {
      if (spec.closeOutput) {
        ::close(outFds[0]);
        outFds[0] = -1;
        if (spec.separateStderr) ::close(errFds[0]);
        errFds[0] = -1;
        outOpen = errOpen = false;
      }
      ::kill(pid, spec.signal);
      signalled = true;
    } else if (signalled && !signalledAgain &&
               (run.out.find(spec.thenWaitFor) != std::string::npos ||
                run.err.find(spec.thenWaitFor) != std::string::npos)) {
      ::kill(pid, spec.thenSignal);
      signalledAgain = true;
    }
  }
  if (outFds[0] >= 0) ::close(outFds[0]);
  if (spec.separateStderr && errFds[0] >= 0) ::close(errFds[0]);
  int status = 0;
  bool exited = false;
  if (spec.closeOutput && !outOpen && !errOpen) {
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) ::poll(nullptr, 0, 50);
    }
    if (!exited) outOpen = true;  // reported below
  }
  if (outOpen || errOpen) {
    ADD_FAILURE() << "the tool did not end in time; its output:\n" << run.out << run.err;
    ::kill(pid, SIGKILL);
  }
  if (!exited) ::waitpid(pid, &status, 0);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (terminal >= 0) ::close(terminal);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

// Starts the tool, waits until its output contains `waitFor` (or it exits), then sends
// `signal` when not 0, and collects the rest until it exits or `limit` runs out.
inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& waitFor, int sig,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  ToolSpec spec;
  spec.args = args;
  spec.waitFor = waitFor;
  spec.signal = sig;
  spec.limit = limit;
  return RunToolWith(spec);
}

// The tool's trace log as ASCII (it is UTF-16LE; every line the tests look for is ASCII).
inline std::string ReadTraceLog(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  for (char c : std::string(std::istreambuf_iterator<char>(in), {})) {
    if (c != '\0' && static_cast<unsigned char>(c) < 0x80) text += c;
  }
  return text;
}

}  // namespace app_test
