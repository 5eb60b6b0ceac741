// Flashes the simulated receiver through the engine (its C functions, its DFU controller and
// bootloader protocol, the simulated HID backend) from the sample image, and prints:
//  (a) wall time from the erase to the restart over the floor those steps cannot beat at the
//      receiver's default timing: one 1 ms USB frame per command and answer (the receiver
//      answers at the next frame boundary), plus the time the bootloader itself takes to
//      erase and to check;
//  (b) host CPU time per HEX line at zero latency (every thread of the process, the
//      simulated receiver's included), over the same steps.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_support.h"
#include "engine/dfu_hooks.h"
#include "engine/engine.h"
#include "engine/enumerator.h"
#include "engine/rova_api.h"
#include "engine/text.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/simulated_receiver.h"
#include "tools/firmware/sample_firmware.h"

namespace {

using Clock = std::chrono::steady_clock;

using arvex_bench::CpuSeconds;

// What the callback saw: the receiver, and the moments the erase began and the job ended.
struct Observer {
  std::mutex mutex;
  std::condition_variable cv;
  ROVA_HANDLE receiver = 0;
  bool erasing = false, done = false;
  uint32_t outcome = 0;
  Clock::time_point eraseAt, doneAt;
  double eraseCpu = 0, doneCpu = 0;

  static int Callback(void* context, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param) {
    auto* self = static_cast<Observer*>(context);
    const auto now = Clock::now();
    const double cpu = CpuSeconds();
    std::lock_guard lock(self->mutex);
    if (event == ROVA_EVT_DEVICE_ARRIVAL && self->receiver == 0 && param == 0) {
      self->receiver = handle;
    } else if (event == ROVA_EVT_DFU_MILESTONE && param == 6) {
      self->erasing = true;
      self->eraseAt = now;
      self->eraseCpu = cpu;
    } else if (event == ROVA_EVT_DFU_STATUS_CHANGED && param != ROVA_DFU_STATUS_INPROGRESS &&
               self->erasing && !self->done) {
      self->done = true;
      self->outcome = param;
      self->doneAt = now;
      self->doneCpu = cpu;
    }
    self->cv.notify_all();
    return 0;
  }
};

struct Result {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

Result Flash(std::chrono::microseconds latency, const std::string& imagePath) {
  auto backend = sim::SimulatedHidBackend::create();
  auto mouse = std::make_shared<sim::SimulatedMouse>();
  auto receiver = std::make_shared<sim::SimulatedReceiver>(sim::ReceiverConfig{}, mouse);
  sim::ReceiverFaults faults;
  faults.latency = latency;
  receiver->setFaults(faults);
  backend->plug(receiver);
  backend->waitHotplugIdle();

  Observer seen;
  Result r;
  {
    engine::Timing timing;
    // Register answers at zero latency would look like another program's copies; the
    // benchmark is about the bootloader, so that suspicion is left out.
    timing.performanceCounter = latency.count() != 0;
    engine::Engine engine({backend, timing});
    if (engine.Initialize(&Observer::Callback, &seen) != ROVA_SUCCESS) return r;
    std::unique_lock lock(seen.mutex);
    if (!seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.receiver != 0; })) {
      return r;
    }
    const ROVA_HANDLE handle = seen.receiver;
    lock.unlock();
    if (engine.Dfu().StartJob(handle, engine::kDfuForcedReceiver, engine::toUtf16(imagePath)) !=
        ROVA_SUCCESS) {
      return r;
    }
    lock.lock();
    seen.cv.wait_for(lock, std::chrono::minutes(2), [&] { return seen.done; });
    r.ok = seen.done && seen.outcome == ROVA_DFU_STATUS_DONE;
    r.wallSeconds = std::chrono::duration<double>(seen.doneAt - seen.eraseAt).count();
    r.cpuSeconds = seen.doneCpu - seen.eraseCpu;
  }
  return r;
}

}  // namespace

int main() {
  const arvex_bench::Sandbox sandbox("bench-receiver-flash");
  if (!sandbox.ok()) return 2;
  const std::string imagePath = sandbox.root() + "/receiver.hex";
  std::ofstream(imagePath) << sample_firmware::makeReceiverHex();

  // The commands from the erase to the restart: the erase, per group of eight lines a clear,
  // its writes and a program, the check and the restart.
  const size_t lines =
      (sample_firmware::kReceiverWindow.end - sample_firmware::kReceiverWindow.start + 1) / 16;
  const size_t groups = (lines + 7) / 8;
  const size_t commands = 1 + groups * 2 + lines + 1 + 1;
  const sim::ReceiverConfig config;
  const double frame = std::chrono::duration<double>(sim::ReceiverFaults::kFrame).count();
  const double floor = static_cast<double>(commands) * frame +
                       std::chrono::duration<double>(config.eraseTime + config.checkTime).count();

  const Result framed = Flash(sim::ReceiverFaults::kNextFrame, imagePath);
  const Result fast = Flash(std::chrono::microseconds(0), imagePath);

  if (!framed.ok || !fast.ok) {
    std::fprintf(stderr, "bench_receiver_flash: the update did not succeed\n");
    return 1;
  }
  std::printf("receiver flash: %zu HEX lines, %zu commands from the erase to the restart\n", lines,
              commands);
  std::printf(
      "(a) wall / floor at the default timing: %.3f (%.3f s / %.3f s: %zu frames of 1 ms, "
      "erase %lld ms, check %lld ms)\n",
      framed.wallSeconds / floor, framed.wallSeconds, floor, commands,
      static_cast<long long>(config.eraseTime.count()),
      static_cast<long long>(config.checkTime.count()));
  std::printf("(b) host CPU per HEX line at zero latency: %.1f us (%.3f s CPU, %.3f s wall)\n",
              fast.cpuSeconds / static_cast<double>(lines) * 1e6, fast.cpuSeconds,
              fast.wallSeconds);
  return 0;
}
