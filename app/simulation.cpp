#include "app/simulation.h"

#include <cstdlib>
#include <cstring>

#include "platform/bluetooth.h"
#include "platform/hid.h"

namespace app {

bool SimulationRequested(bool simulateOption) {
  if (simulateOption) return true;
  const char* platform = std::getenv("ARVEX_PLATFORM");
  return platform != nullptr && std::strcmp(platform, "sim") == 0;
}

Simulation::Simulation(sim::MouseConfig mouse, sim::MouseFaults faults)
    : backend_(sim::SimulatedHidBackend::create()),
      bluetooth_(sim::SimulatedBluetoothBackend::create(backend_)),
      mouse_(std::make_shared<sim::SimulatedMouse>(std::move(mouse))) {
  platform::hid::installBackend(backend_);
  bluetooth_->addRadio();
  platform::bluetooth::installBackend(bluetooth_);
  mouse_->setFaults(faults);
  backend_->plug(mouse_);
}

Simulation::~Simulation() {
  if (auto plug = backend_->plugOf(*mouse_)) backend_->unplug(*plug);
  platform::bluetooth::installBackend(nullptr);
  platform::hid::installBackend(nullptr);
}

}  // namespace app
