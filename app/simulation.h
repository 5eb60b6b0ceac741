// The simulated hardware of --simulate (or ARVEX_PLATFORM=sim): the simulated HID backend,
// installed before anything touches the HID module, with the Arvex Tessaro on its cable and
// its receiver in a USB port, the mouse paired to the receiver. By default both carry
// older firmware than the tool's, so that there is something to update; knobs change that
// and inject faults (--simulate=KNOBS).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bluetooth/simulated_bluetooth_backend.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"

namespace app {

// Whether the simulated devices were asked for: the option, or the environment.
bool SimulationRequested(bool simulateOption);

// What is simulated: the mouse and the receiver with their knobs, and which is plugged.
struct SimulationSetup {
  sim::MouseConfig mouse;
  sim::MouseFaults mouseFaults;
  sim::ReceiverSetup receiver;
  bool mouseOnCable = true;
  bool receiverPlugged = true;
};

// Applies a comma-separated list of knobs: the tool's own (the mouse's, and which devices
// are there), then the receiver's (sim/receiver/README.md). False at the first unknown or
// malformed knob, with a message in `error`.
bool ParseSimulationKnobs(std::string_view text, SimulationSetup& setup, std::string* error);

// The knobs, one per line with what they do, for --help.
const char* SimulationKnobHelp();

class Simulation {
 public:
  // Installs the simulated backend for the process and plugs the devices.
  explicit Simulation(SimulationSetup setup = {});
  // Unplugs the devices and gives the process its system backend back.
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  sim::SimulatedHidBackend& backend() { return *backend_; }
  std::shared_ptr<sim::SimulatedHidBackend> sharedBackend() const { return backend_; }
  sim::SimulatedMouse& mouse() { return *mouse_; }
  sim::SimulatedReceiver& receiver() { return *receiver_; }
  const SimulationSetup& setup() const { return setup_; }
  // What the devices are now, as one JSON object: each device plugged or not, in its
  // bootloader or not, and its firmware written as the tool writes it ("3.3.21", "2.34").
  std::string StateJson();

 private:
  SimulationSetup setup_;
  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  // Bluetooth with one radio and nothing paired: the simulated tool never asks the
  // machine's Bluetooth stack.
  std::shared_ptr<sim::SimulatedBluetoothBackend> bluetooth_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  std::shared_ptr<sim::SimulatedReceiver> receiver_;
};

}  // namespace app
