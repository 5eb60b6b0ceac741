#include "app/tool_drivers.h"

#include "app/drivers/devio_mouse_driver.h"
#include "app/stand_in_receiver.h"
#include "devio/cdevio.h"

namespace app {

ToolDrivers::ToolDrivers(bool simulate) {
  if (simulate) simulation_ = std::make_unique<Simulation>();
  mouse_ = std::make_unique<DevioMouseDriver>(
      []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
  if (simulate) {
    receiver_ = std::make_unique<StandInReceiverDriver>();
  } else {
    receiver_ = std::make_unique<NullReceiverDriver>();
  }
}

ToolDrivers::~ToolDrivers() {
  mouse_.reset();
  // The library's devices hold the simulated transports: end the library before them.
  devio::cdevio().shutdown();
  simulation_.reset();
}

DialogDrivers ToolDrivers::drivers() {
  return DialogDrivers{mouse_.get(), &backup_, &companion_, receiver_.get()};
}

}  // namespace app
