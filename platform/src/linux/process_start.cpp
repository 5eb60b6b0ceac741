// Starting programs with an argument vector (never through a shell), and waiting for them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace platform::process {

namespace {

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           bool detached, const std::string* outputPath = nullptr) {
  if (program.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with no blocked signals and default dispositions, whatever this
  // process (or the thread calling) has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (outputPath != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
  return spawn(program, args, false);
}

std::optional<pid_t> startDetached(const std::string& program,
                                   const std::vector<std::string>& args) {
  return spawn(program, args, true);
}

std::optional<pid_t> startWithOutput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& outputPath) {
  return spawn(program, args, false, &outputPath);
}

std::optional<int> wait(pid_t pid) {
  if (pid <= 0) return std::nullopt;  // waitpid would take any child then
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool openWithDefault(const std::string& path) {
  if (path.empty()) return false;
  // A name starting with '-' would read as an option of xdg-open.
  std::string target = path[0] == '-' ? "./" + path : path;
  auto pid = start("xdg-open", {target});
  if (!pid) return false;
  // Not waited for by the caller; reap it in the background so no zombie is left behind.
  std::thread([p = *pid] { wait(p); }).detach();
  return true;
}

}  // namespace platform::process
