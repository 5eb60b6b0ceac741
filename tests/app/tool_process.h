// Runs the tool as its own process, as a user or a script does, and collects what it
// prints. ARVEX_TOOL_PATH names the executable.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
  int exitCode = -1;
};

// Starts the tool, waits until its output contains `waitFor` (or it exits), then sends
// `signal` when not 0, and collects the rest until it exits or `limit` runs out.
inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& waitFor, int sig,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {ARVEX_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ARVEX_TOOL_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);

  ToolRun run;
  bool signalled = sig == 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        continue;
      }
      run.out.append(buf, static_cast<size_t>(n));
    }
    if (!signalled && run.out.find(waitFor) != std::string::npos) {
      ::kill(pid, sig);
      signalled = true;
    }
  }
  ::close(pipeFds[0]);
  if (!ended) {
    ADD_FAILURE() << "the tool did not end in time; its output:\n" << run.out;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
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
