// Windows stand-in for the companion handling: no companion is ever found, so none is asked
// to end, ended or started again. Finding it by its process snapshot, its shutdown event
// and its saved path is for the Windows companion to come. What the dialog relies on at the
// end still happens: the tool's registry key is deleted, unless a profile backup waits in it
// for the next run.
#include "app/app_trace.h"
#include "app/linux_companion.h"
#include "app/package_identity.h"
#include "app/profile_backup_store.h"
#include "platform/registry.h"

namespace app {

namespace reg = platform::registry;

bool IsCompanionProcess(const platform::process::ProcessInfo&) {
  return false;
}

bool IsOurCompanion(const platform::process::ProcessInfo&) {
  return false;
}

bool IsExecutableFile(const std::string&) {
  return false;
}

LinuxCompanion::LinuxCompanion(CompanionTimings timings, ProcessList processes)
    : timings_(timings), processes_(std::move(processes)) {}

std::unique_ptr<LinuxCompanion> LinuxCompanion::ForSimulatedHardware() {
  return std::make_unique<LinuxCompanion>(CompanionTimings{}, ProcessList());
}

void LinuxCompanion::Stop() {}

void LinuxCompanion::TerminateAll() {}

void LinuxCompanion::RestartAndDeleteKey() {
  // A profile backup waits in the key for the next run; a companion path kept beside it
  // would be taken then for a companion this run had ended.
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
