// The drivers the tool runs the dialog with: the mouse update driver over the device
// library's facade; on the simulated hardware, the stand-in receiver, otherwise no
// receiver side until the receiver engine is in the tool. The profile backup and the
// companion handling are still the null ones.
#pragma once

#include <memory>

#include "app/arvex_dfu_dlg.h"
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
  NullProfileBackup backup_;
  NullCompanion companion_;
};

}  // namespace app
