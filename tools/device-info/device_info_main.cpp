// Lists the vendor devices the device library finds, each with its firmware version and
// every feature it lists, by name, with its version and flags: what support asks for first.
// With --simulate, the simulated mouse (with the further features a mouse carries) instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "devio/cdevio.h"
#include "devio/config_items.h"
#include "platform/hid.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "tools/device-info/device_report.h"

namespace {

// Main sends this text to stdout for --help and exits 0. For any bad argument it goes to stderr
// with exit 2.
void usage(std::FILE* out) {
  std::fputs(
      "Usage: arvex-device-info [--simulate] [--details] [--wait SECONDS]\n"
      "Lists the Arvex devices the device library finds: name, product id, firmware version\n"
      "and every feature the device lists, by name, with its version and flags (O obsolete,\n"
      "H hidden, E engineering).\n"
      "  --simulate    the simulated mouse instead of this machine's devices\n"
      "  --details     also show a few settings: friendly name, battery, sensor resolution,\n"
      "                report rate, lighting zones\n"
      "  --wait S      look for devices for up to S seconds (default 3)\n",
      out);
}

// The devices the library has found once they stop coming, or when the time is up.
std::vector<std::shared_ptr<devio::IDevice>> find_devices(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  // A list that keeps the same size for 300 ms counts as complete. With the 20 ms poll below, that
  // is about 15 unchanged polls.
  constexpr auto kSettle = std::chrono::milliseconds(300);
  const auto deadline = clock::now() + limit;
  auto manager = devio::cdevio().shared_ptr();
  std::vector<std::shared_ptr<devio::IDevice>> found;
  auto last_change = clock::now();
  while (clock::now() < deadline) {
    // Nobody else here runs the library's run-loop queue.
    while (manager && manager->queued_events() > 0) manager->call_event_from_runloop();
    auto now = devio::cdevio().devices();
    // Only the count is compared, so replacing one device with another of the same count does not
    // restart the settle time.
    if (now.size() != found.size()) {
      found = std::move(now);
      last_change = clock::now();
    } else if (!found.empty() && clock::now() - last_change >= kSettle) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  bool simulate = false, details = false;
  double wait_seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--simulate") {
      simulate = true;
    } else if (arg == "--details") {
      details = true;
    } else if (arg == "--wait" && i + 1 < argc) {
      char* end = nullptr;
      wait_seconds = std::strtod(argv[++i], &end);
      // This rejects no digits at all, trailing text such as "3s", and negative values.
      if (end == argv[i] || *end != '\0' || wait_seconds < 0) {
        usage(stderr);
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend;
  std::shared_ptr<sim::SimulatedMouse> mouse;
  // The simulated backend is installed and the mouse plugged before the library starts looking, so
  // discovery sees the simulated device.
  if (simulate) {
    backend = sim::SimulatedHidBackend::create();
    sim::MouseConfig config;
    config.catalogue.features = sim::kMouseCatalogueFeatures;
    mouse = std::make_shared<sim::SimulatedMouse>(config);
    platform::hid::installBackend(backend);
    backend->plug(mouse);
  }

  devio::cdevio().config_set(devio::config::direct_devices_active, true);
  const auto devices =
      find_devices(std::chrono::milliseconds(static_cast<long>(wait_seconds * 1000)));
  int described = 0;
  for (const auto& device : devices) {
    // The blank line separates devices and never comes before the first one.
    if (described++ > 0) std::fputc('\n', stdout);
    device_info::describe(*device, details, stdout);
  }
  if (devices.empty()) std::fprintf(stderr, "arvex-device-info: no Arvex device found\n");

  // Teardown reverses the setup: the library shuts down first, then the mouse is unplugged and the
  // backend removed.
  devio::cdevio().shutdown();
  if (simulate) {
    if (auto plug = backend->plugOf(*mouse)) backend->unplug(*plug);
    platform::hid::installBackend(nullptr);
  }
  // The exit code reflects only whether a device was found. A device whose features could not be
  // read still gives 0.
  return devices.empty() ? 1 : 0;
}
