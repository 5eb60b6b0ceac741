// The vendor's companion software on Linux. Users run it under a compatibility layer,
// where its process still goes by "Quilo.exe"; a native build would run as "Quilo". It is
// asked to end through its named shutdown event, what is left is ended (SIGTERM, then
// SIGKILL), and after the update it is started again from the file it really ran from.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion.h"
#include "platform/process.h"

namespace app {

inline constexpr char kCompanionProcessName[] = "Quilo.exe";
inline constexpr char kCompanionNativeName[] = "Quilo";
inline constexpr char kCompanionShutdownEvent[] = "Global\\Quilo_1.00_GlobalShutdown";
inline constexpr char kCompanionPathValue[] = "QuiloPath";
// The size of the buffer the path is read into, terminator included.
inline constexpr size_t kCompanionPathBytes = 520;

struct CompanionTimings {
  // How long the companion has to end by itself once its event was set.
  std::chrono::milliseconds shutdownPause{1000};
  // How long each instance has to end after SIGTERM, and again after SIGKILL.
  std::chrono::milliseconds exitWait{1000};
};

// A process of the companion: by the name of its executable or the name it goes by,
// without regard to case.
bool IsCompanionProcess(const platform::process::ProcessInfo& process);
// A companion process of the user this tool runs as: the only ones it ends.
bool IsOurCompanion(const platform::process::ProcessInfo& process);
// An absolute path naming an existing regular file this user may execute.
bool IsExecutableFile(const std::string& path);

class LinuxCompanion : public ICompanion {
 public:
  using ProcessList = std::function<std::vector<platform::process::ProcessInfo>()>;

  // `processes` lists the running processes.
  explicit LinuxCompanion(CompanionTimings timings = {},
                          ProcessList processes = &platform::process::list);
  // For simulated hardware: no process is looked for or ended and no event is set (a
  // demonstration leaves the user's real companion alone); closing still removes the
  // tool's key.
  static std::unique_ptr<LinuxCompanion> ForSimulatedHardware();

  // ICompanion
  void Stop() override;
  void SetRestart(bool restart) override { restart_ = restart; }
  void RestartAndDeleteKey() override;

  const std::string& path() const { return path_; }
  bool restart() const { return restart_; }
  // The companion started again by RestartAndDeleteKey.
  std::optional<pid_t> started() const { return started_; }

 private:
  // Ends every instance still running.
  void TerminateAll();

  CompanionTimings timings_;
  ProcessList processes_;  // none: simulated hardware
  std::string path_;
  bool restart_ = false;
  std::optional<pid_t> started_;
};

}  // namespace app
