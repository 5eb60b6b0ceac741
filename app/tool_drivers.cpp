#include "app/tool_drivers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/rova_receiver_driver.h"
#include "devio/cdevio.h"
#include "engine/engine.h"

namespace app {
namespace {

// The simulated receiver answers from threads of this process, which a busy machine can
// stall for longer than a bootloader command's time-out on real hardware (50 ms for most):
// an update would then fail for no fault of the receiver. Under simulation the engine waits
// a second for each bootloader answer, unless a knob makes answers late on purpose, which
// needs the real time-outs.
void RelaxEngineTimeOutsForSimulation(const SimulationSetup& setup) {
  for (const sim::StepFault& fault : setup.receiver.faults.steps) {
    if (fault.kind == sim::StepFault::Kind::Late) return;
  }
  engine::Engine::Options options;
  engine::Timing::Bootloader& b = options.timing.bootloader;
  for (auto* wait : {&b.window, &b.erase, &b.clear, &b.write, &b.program, &b.check, &b.leave,
                     &b.identity, &b.pageErase, &b.firstLine}) {
    *wait = std::max(*wait, std::chrono::milliseconds(1000));
  }
  engine::Engine::ConfigureProcess(std::move(options));
}

// Test aid: where the simulated devices' state is written when the tool ends, so that a
// test running the whole tool can hold what it reported against what the devices are.
void WriteSimulationState(Simulation& simulation) {
  const char* file = std::getenv("ARVEX_SIMULATION_STATE");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::trunc);
  out << simulation.StateJson() << "\n";
}

}  // namespace

ToolDrivers::ToolDrivers(std::optional<SimulationSetup> simulation) {
  if (simulation) {
    simulation_ = std::make_unique<Simulation>(std::move(*simulation));
    RelaxEngineTimeOutsForSimulation(simulation_->setup());
  }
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
  // The receiver engine ends here, its threads joined while everything they use is still
  // there; left to the process's end, they would run on while static objects go.
  engine::Engine::EndProcess();
  backup_.reset();
  mouse_.reset();
  // The library's devices hold the simulated transports: end the library before them.
  devio::cdevio().shutdown();
  if (simulation_) WriteSimulationState(*simulation_);
  simulation_.reset();
}

DialogDrivers ToolDrivers::drivers() {
  return DialogDrivers{mouse_.get(), backup_.get(), companion_.get(), receiver_.get()};
}

}  // namespace app
