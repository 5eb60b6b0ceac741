// Runs the whole mouse update (both containers) through the dialog, the mouse driver, the
// library, the HID transports and the simulated HID backend against the simulated mouse,
// and prints:
//  (a) wall time over the frame-limited floor at the default latency (the next 1 ms USB
//      frame): one frame per answered command and block, plus the mouse's own
//      re-enumeration pauses;
//  (b) host CPU time per block at zero latency (every thread of the process, the
//      simulated mouse's included).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/drivers/devio_mouse_driver.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/message_loop.h"
#include "app/null_drivers.h"
#include "app/options.h"
#include "app/simulation.h"
#include "bench/bench_support.h"
#include "devio/cdevio.h"
#include "engine/engine.h"

namespace {

using arvex_bench::CpuSeconds;

struct Result {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  uint32_t blocks = 0;
  int answers = 0;
};

Result RunUpdate(std::chrono::microseconds latency) {
  devio::cdevio().reset_for_testing();
  // The receiver is current, with the mouse paired: only the mouse is updated.
  app::SimulationSetup setup;
  setup.mouseFaults.latency = latency;
  setup.receiver.config.firmware = sim::kCurrentReceiverFirmware;
  auto simulation = std::make_unique<app::Simulation>(setup);
  // Each run as a process of its own: a fresh receiver engine on this run's devices.
  engine::Engine::ResetProcessForTesting({simulation->sharedBackend(), {}});
  app::options() = app::Options();
  app::MessageLoop loop;
  app::DevioMouseDriver mouse(
      []() -> std::shared_ptr<devio::IDeviceManager> { return devio::cdevio().shared_ptr(); });
  app::RovaReceiverDriver receiver;
  app::NullProfileBackup backup;
  app::NullCompanion companion;
  Result r;
  {
    app::CArvexDFUDlg dialog(loop, {&mouse, &backup, &companion, &receiver});
    loop.SetHandler(&dialog);
    dialog.OnInitDialog();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!loop.visible(app::kIdcStart) && std::chrono::steady_clock::now() < deadline) {
      if (loop.RunReady() == 0) loop.WaitForWork(5);
    }
    const int answersBefore = simulation->mouse().answersSent();
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    dialog.OnStartClicked();
    while (dialog.state() != app::DialogState::UpToDate &&
           dialog.state() != app::DialogState::Failed &&
           std::chrono::steady_clock::now() < deadline) {
      if (loop.RunReady() == 0) loop.WaitForWork(5);
    }
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.cpuSeconds = CpuSeconds() - cpu0;
    r.ok = dialog.state() == app::DialogState::UpToDate;
    r.blocks = dialog.images().totalPacketCount();
    r.answers = simulation->mouse().answersSent() - answersBefore;
  }
  devio::cdevio().shutdown();
  engine::Engine::ResetProcessForTesting({});
  simulation.reset();
  return r;
}

}  // namespace

int main() {
  const arvex_bench::Sandbox sandbox("bench-mouse-update");
  if (!sandbox.ok()) return 2;

  const sim::MouseConfig config;
  const auto pauses = 2 * (config.leaveDelay + config.reappearDelay);

  const Result framed = RunUpdate(sim::MouseFaults::kNextFrame);
  const double floor =
      framed.answers * std::chrono::duration<double>(sim::MouseFaults::kFrame).count() +
      std::chrono::duration<double>(pauses).count();
  const Result fast = RunUpdate(std::chrono::microseconds(0));

  app::CloseTraceLog();

  if (!framed.ok || !fast.ok) {
    std::fprintf(stderr, "bench_mouse_update: the update did not succeed\n");
    return 1;
  }
  std::printf("mouse update: %u blocks, %d answered commands and blocks\n", framed.blocks,
              framed.answers);
  std::printf(
      "(a) wall / frame-limited floor at the default 1 ms frame latency: %.3f (%.2f s / %.2f s)\n",
      framed.wallSeconds / floor, framed.wallSeconds, floor);
  std::printf("(b) host CPU per block at zero latency: %.1f us (%.2f s CPU, %.2f s wall)\n",
              fast.cpuSeconds / fast.blocks * 1e6, fast.cpuSeconds, fast.wallSeconds);
  return 0;
}
