// The drivers the tool runs the dialog with: the mouse update driver and the profile
// backup over the device library's facade, the companion software handling; on the
// simulated hardware, the stand-in receiver, otherwise no receiver side until the receiver
// engine is in the tool.
#pragma once

#include <memory>

#include "app/arvex_dfu_dlg.h"
#include "app/drivers/devio_profile_backup.h"
#include "app/linux_companion.h"
#include "app/null_drivers.h"
#include "app/options.h"
#include "app/simulation.h"

namespace app {

class ToolDrivers {
 public:
  // With `simulate`, installs the simulated hardware first.
  explicit ToolDrivers(bool simulate);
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
