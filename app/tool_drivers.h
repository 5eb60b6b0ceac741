// The drivers the tool runs the dialog with: the mouse update driver and the profile
// backup over the device library's facade, the companion software handling, and the
// receiver update driver over the receiver update engine. With the simulated hardware,
// the simulated devices are installed first.
#pragma once

#include <memory>
#include <optional>

#include "app/arvex_dfu_dlg.h"
#include "app/drivers/devio_profile_backup.h"
#include "app/linux_companion.h"
#include "app/options.h"
#include "app/simulation.h"

namespace app {

class ToolDrivers {
 public:
  // With a simulation set-up, installs the simulated hardware first.
  explicit ToolDrivers(std::optional<SimulationSetup> simulation);
  ~ToolDrivers();
  ToolDrivers(const ToolDrivers&) = delete;
  ToolDrivers& operator=(const ToolDrivers&) = delete;

  DialogDrivers drivers();
  Simulation* simulation() { return simulation_.get(); }

 private:
  std::unique_ptr<Simulation> simulation_;
  std::unique_ptr<IMouseDriver> mouse_;
  std::unique_ptr<IReceiverDriver> receiver_;
  std::unique_ptr<DevioProfileBackup> backup_;
  std::unique_ptr<LinuxCompanion> companion_;
};

}  // namespace app
