#include "app/tool_drivers.h"

#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/rova_receiver_driver.h"
#include "devio/cdevio.h"

namespace app {

ToolDrivers::ToolDrivers(std::optional<SimulationSetup> simulation) {
  if (simulation) simulation_ = std::make_unique<Simulation>(std::move(*simulation));
  auto mouse = std::make_unique<DevioMouseDriver>(
      []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
  backup_ = std::make_unique<DevioProfileBackup>([m = mouse.get()] { return m->mouse(); });
  mouse_ = std::move(mouse);
  companion_ =
      simulation_ ? LinuxCompanion::ForSimulatedHardware() : std::make_unique<LinuxCompanion>();
  receiver_ = std::make_unique<RovaReceiverDriver>();
}

ToolDrivers::~ToolDrivers() {
  receiver_.reset();
  backup_.reset();
  mouse_.reset();
  // The library's devices hold the simulated transports: end the library before them.
  // The receiver engine has no end: it goes with the process, and hears the simulated
  // receiver leave.
  devio::cdevio().shutdown();
  simulation_.reset();
}

DialogDrivers ToolDrivers::drivers() {
  return DialogDrivers{mouse_.get(), backup_.get(), companion_.get(), receiver_.get()};
}

}  // namespace app
