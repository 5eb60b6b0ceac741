#include "app/tool_drivers.h"

#include "app/app_trace.h"
#include "app/drivers/devio_mouse_driver.h"
#include "app/stand_in_receiver.h"
#include "devio/cdevio.h"

namespace app {
namespace {

// Real hardware before the receiver engine is in the tool: no receiver can be read, so
// the dialog never offers Start. Say so, instead of waiting without a word.
class NoReceiverEngine : public NullReceiverDriver {
 public:
  void Start(IReceiverEvents&) override {
    AppNotice(
        "waiting for the receiver, which this build cannot read yet (it has no receiver "
        "update engine): the update will not start. --simulate runs it on simulated devices.");
  }
};

}  // namespace

ToolDrivers::ToolDrivers(bool simulate) {
  if (simulate) simulation_ = std::make_unique<Simulation>();
  auto mouse = std::make_unique<DevioMouseDriver>(
      []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
  backup_ = std::make_unique<DevioProfileBackup>([m = mouse.get()] { return m->mouse(); });
  mouse_ = std::move(mouse);
  companion_ =
      simulate ? LinuxCompanion::ForSimulatedHardware() : std::make_unique<LinuxCompanion>();
  if (simulate) {
    receiver_ = std::make_unique<StandInReceiverDriver>();
  } else {
    receiver_ = std::make_unique<NoReceiverEngine>();
  }
}

ToolDrivers::~ToolDrivers() {
  backup_.reset();
  mouse_.reset();
  // The library's devices hold the simulated transports: end the library before them.
  devio::cdevio().shutdown();
  simulation_.reset();
}

DialogDrivers ToolDrivers::drivers() {
  return DialogDrivers{mouse_.get(), backup_.get(), companion_.get(), receiver_.get()};
}

}  // namespace app
