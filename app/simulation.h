// The simulated hardware of --simulate (or ARVEX_PLATFORM=sim): the simulated HID backend,
// installed before anything touches the HID module, with the Arvex Tessaro on its cable
// at old firmware so that there is something to update.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bluetooth/simulated_bluetooth_backend.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"

namespace app {

// Whether the simulated devices were asked for: the option, or the environment.
bool SimulationRequested(bool simulateOption);

class Simulation {
 public:
  // Installs the simulated backend for the process and plugs the mouse.
  explicit Simulation(sim::MouseConfig mouse = {}, sim::MouseFaults faults = {});
  // Unplugs the mouse and gives the process its system backend back.
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  sim::SimulatedHidBackend& backend() { return *backend_; }
  sim::SimulatedMouse& mouse() { return *mouse_; }

 private:
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  // Bluetooth with one radio and nothing paired: the simulated tool never asks the
  // machine's Bluetooth stack.
  std::shared_ptr<sim::SimulatedBluetoothBackend> bluetooth_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
};

}  // namespace app
