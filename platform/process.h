// Running processes: list, end, start; and opening a file with the desktop's program.
//
// On Windows the list is a process snapshot, ending is a close request to the process's
// windows or TerminateProcess, and a start is CreateProcessW with a command line quoted so
// that the program's own parsing (CommandLineToArgvW's rules) gives back the arguments
// exactly; no shell either way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct ProcessInfo {
  pid_t pid = 0;
  std::string exeName;  // file name of the executable ("comm" when the path is unreadable)
  std::string exePath;  // full path of the executable; empty when not readable
  // The name the process goes by ("comm", at most 15 characters). A program run by a
  // loader or a compatibility layer often sets it to its own name, while exePath names the
  // loader. On Windows the snapshot's executable name, as exeName.
  std::string name;
#ifndef _WIN32
  // The real user the process runs as; (uid_t)-1 when it could not be read.
  uid_t uid = static_cast<uid_t>(-1);
#endif
};

std::vector<ProcessInfo> list();
// Asks the process to end (SIGTERM; on Windows WM_CLOSE to its top-level windows, false
// when it has none).
bool requestEnd(pid_t pid);
// Ends the process at once (SIGKILL). On Windows its waiters see `exitCode`; a signal
// leaves none on Linux.
bool terminate(pid_t pid, unsigned exitCode = 1);
// Waits up to `timeout` (negative: no limit) for any process, child or not, to end. True
// when it has ended. A child of ours still has to be reaped with wait().
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Starts `program` with the arguments as given, never through a shell. `program` is a
// path, or a name looked up in PATH. Returns the new process id.
std::optional<pid_t> start(const std::string& program, const std::vector<std::string>& args);
// As start, for a program that is to outlive us and owes us nothing: it runs in a session of
// its own, its standard streams on /dev/null, so that a pipe we write to (a script reading
// our output) ends when we do, not when it does, and a terminal's hang-up is not its end.
std::optional<pid_t> startDetached(const std::string& program,
                                   const std::vector<std::string>& args);
// As start, with the program's standard output and error both written to the file
// `outputPath` (made or emptied first) and no standard input: what a caller reads back
// once the program has ended, on either OS, without a shell's redirection.
std::optional<pid_t> startWithOutput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& outputPath);
// Waits for a started process; its exit code, or std::nullopt when it did not exit normally.
std::optional<int> wait(pid_t pid);

// Opens a file or folder with the desktop's default program (xdg-open; ShellExecuteW's
// "open" on Windows), not waiting for it.
bool openWithDefault(const std::string& path);

}  // namespace platform::process
