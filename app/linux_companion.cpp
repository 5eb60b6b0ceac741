#include "app/linux_companion.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app_trace.h"
#include "app/package_identity.h"
#include "app/profile_backup_store.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace app {
namespace {

namespace reg = platform::registry;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

bool NamesCompanion(const std::string& name) {
  return strcasecmp(name.c_str(), kCompanionProcessName) == 0 ||
         strcasecmp(name.c_str(), kCompanionNativeName) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<process::ProcessInfo> Snapshot(const LinuxCompanion::ProcessList& processes) {
  std::vector<process::ProcessInfo> all = processes();
  // The list always holds this process: empty means /proc could not be read.
  if (all.empty()) AppTrace("Failed to get a snapshot\n");
  return all;
}

// Waits until every one of `pids` has ended or the time is up.
void WaitForAll(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (pid_t pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !process::waitForExit(pid, left)) return;
  }
}

void StorePath(const std::string& path) {
  reg::Key key;
  if (reg::Key::create(reg::Hive::CurrentUser, RegistryKeyPath(), key) != reg::kSuccess ||
      key.writeString(kCompanionPathValue, path) != reg::kSuccess) {
    AppTrace("  unable to store the companion's path\n");
  }
}

}  // namespace

bool IsCompanionProcess(const process::ProcessInfo& p) {
  return NamesCompanion(p.exeName) || NamesCompanion(p.name);
}

bool IsOurCompanion(const process::ProcessInfo& p) {
  // Another user's companion is not ours to end, nor its file ours to start (as root we
  // would start it with root's rights).
  return IsCompanionProcess(p) && p.uid == ::getuid();
}

bool IsExecutableFile(const std::string& path) {
  // A bare name would be looked up in PATH, a relative one in whatever folder we are in.
  if (path.empty() || path[0] != '/') return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

LinuxCompanion::LinuxCompanion(CompanionTimings timings, ProcessList processes)
    : timings_(timings), processes_(std::move(processes)) {}

std::unique_ptr<LinuxCompanion> LinuxCompanion::ForSimulatedHardware() {
  return std::make_unique<LinuxCompanion>(CompanionTimings{}, ProcessList());
}

void LinuxCompanion::Stop() {
  // A second Start of the same run finds the companion already ended by the first: what
  // the first learnt (that it ran, and from which file) still holds until it is started
  // again.
  if (!processes_) return;
  std::vector<pid_t> running;
  std::string found;
  for (const auto& p : Snapshot(processes_)) {
    if (!IsOurCompanion(p)) continue;
    // Another user's process, or one that is ending: its executable cannot be read.
    if (p.exePath.empty()) {
      AppTrace("Failed to get process handle!\n");
      continue;
    }
    running.push_back(p.pid);
    if (!found.empty()) continue;
    if (NamesCompanion(BaseName(p.exePath))) {
      found = p.exePath;
    } else {
      // Run by a loader: starting the loader's file alone would not bring it back.
      AppTrace("  %s runs under %s; it is not started again\n", kCompanionProcessName,
               p.exePath.c_str());
    }
  }

  const bool eventExisted = platform::NamedEvent::signal(kCompanionShutdownEvent);
  if (eventExisted) {
    AppTrace("Setting Shutdown Event...\n");
    WaitForAll(running, timings_.shutdownPause);
  }
  // A companion under a compatibility layer may not hear our event: what runs is ended
  // all the same, so that it does not talk to the mouse during the update.
  if (eventExisted || !running.empty()) TerminateAll();
  if (eventExisted || !running.empty()) restart_ = true;
  // Kept now, so that it is started again whatever becomes of the profile backup.
  if (!found.empty()) {
    path_ = found;
    StorePath(path_);
  }
}

void LinuxCompanion::TerminateAll() {
  for (const auto& p : Snapshot(processes_)) {
    if (!IsOurCompanion(p)) continue;
    if (p.exePath.empty()) {
      AppTrace("Failed to get process handle!\n");
      continue;
    }
    AppTrace("Terminating %s...\n", kCompanionProcessName);
    if (!process::requestEnd(p.pid)) {
      if (errno != ESRCH) AppTrace("Failed to terminate process %s...\n", kCompanionProcessName);
      continue;
    }
    if (process::waitForExit(p.pid, timings_.exitWait)) continue;
    if (!process::terminate(p.pid)) {
      if (errno != ESRCH) AppTrace("Failed to terminate process %s...\n", kCompanionProcessName);
      continue;
    }
    process::waitForExit(p.pid, timings_.exitWait);
  }
}

void LinuxCompanion::RestartAndDeleteKey() {
  if (restart_) {
    reg::Key key;
    if (reg::Key::open(reg::Hive::CurrentUser, RegistryKeyPath(), key) != reg::kSuccess) return;
    std::string path;
    if (key.readString(kCompanionPathValue, path, kCompanionPathBytes) == reg::kSuccess) {
      if (!IsExecutableFile(path)) {
        AppTrace("  the companion's path is no executable file: %s\n", path.c_str());
      } else if (auto pid = process::startDetached(path, {})) {
        started_ = pid;
        restart_ = false;
      } else {
        AppTrace("  unable to start %s\n", path.c_str());
      }
    }
  }
  // A profile backup that could not be written back waits in the key for the next run.
  if (profile_backup_store::Stored()) {
    reg::Key key;
    if (reg::Key::open(reg::Hive::CurrentUser, RegistryKeyPath(), key) == reg::kSuccess) {
      key.deleteValue(kCompanionPathValue);
    }
    AppTrace("  the profile backup stays for the next run\n");
    return;
  }
  reg::Key::remove(reg::Hive::CurrentUser, RegistryKeyPath());
}

}  // namespace app
