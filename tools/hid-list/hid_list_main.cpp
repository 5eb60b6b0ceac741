// Lists the HID collections that hidraw offers, as the update tool sees them: path, USB
// ids, usage page and usage, report ids, report lengths (with the id byte) and the value
// and button capabilities of each report kind. With --simulate, those of the simulated
// mouse and receiver instead.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hid.h"
#ifndef _WIN32
#include "platform/hid_linux.h"
#endif
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/receiver_knobs.h"
#include "sim/receiver/simulated_receiver.h"

namespace {

// Prints to stdout for --help and to stderr when the arguments are wrong.
void usage(FILE* out) {
  std::fputs(
      "Usage: arvex-hid-list [--all] [--sysfs-root DIR | --simulate[=KNOBS]]\n"
      "Lists the vendor-defined HID collections (usage pages 0xFF00 and above) of this\n"
      "machine.\n"
      "  --all              list every collection, not only the vendor-defined ones\n"
      "  --sysfs-root DIR   read the sysfs tree under DIR instead of /sys\n"
      "  --simulate[=KNOBS] list the simulated mouse and receiver instead; KNOBS are the\n"
      "                     receiver's (sim/receiver/README.md), e.g. --simulate=bootloader\n",
      out);
}

// The report ids of every kind, once each.
std::string ids(const platform::hid::Caps& caps) {
  // Merges the ids of all three report kinds, then sorts them and removes duplicates. The result
  // is "0x01,0x10", or "-" when there are none.
  std::vector<uint8_t> list = caps.inputReportIds();
  for (const auto& more : {caps.outputReportIds(), caps.featureReportIds()}) {
    list.insert(list.end(), more.begin(), more.end());
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::string text;
  for (uint8_t id : list) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s0x%02x", text.empty() ? "" : ",", id);
    text += buf;
  }
  return text.empty() ? "-" : text;
}

// "1 value (0x10)": how many capabilities of each kind one report kind has, with their ids.
std::string capsText(const std::vector<platform::hid::ValueCap>& values,
                     const std::vector<platform::hid::ButtonCap>& buttons) {
  std::string text;
  // A generic lambda, so one body serves both value and button capabilities. Kinds with no
  // capabilities are left out, and every capability's id is listed, so two value capabilities of
  // report 0x10 print "2 value (0x10,0x10)".
  auto add = [&](size_t count, const char* kind, const auto& list) {
    if (count == 0) return;
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + kind + " (";
    for (size_t i = 0; i < list.size(); ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "%s0x%02x", i ? "," : "", list[i].reportId);
      text += id;
    }
    text += ")";
  };
  add(values.size(), "value", values);
  add(buttons.size(), "button", buttons);
  // "none" when the report kind has no capabilities at all.
  return text.empty() ? "none" : text;
}

// The simulated devices of --simulate, plugged while the listing runs.
struct Simulation {
  // Members are initialised in declaration order, so the mouse exists before the receiver's
  // constructor is given it.
  std::shared_ptr<sim::SimulatedHidBackend> backend = sim::SimulatedHidBackend::create();
  std::shared_ptr<sim::SimulatedMouse> mouse = std::make_shared<sim::SimulatedMouse>();
  std::shared_ptr<sim::SimulatedReceiver> receiver;

  explicit Simulation(const sim::ReceiverSetup& setup)
      : receiver(std::make_shared<sim::SimulatedReceiver>(setup.config, mouse)) {
    // Faults from the knobs are set before either device is plugged.
    receiver->setFaults(setup.faults);
    backend->plug(mouse);
    backend->plug(receiver);
  }
};

}  // namespace

int main(int argc, char** argv) {
  namespace hid = platform::hid;
#ifndef _WIN32
  hid::linux_hid::LinuxHidOptions options;
  // Hotplug is off: the listing enumerates once and exits.
  options.hotplug = false;
#endif
  bool all = false, simulate = false, sysfs = false;
  sim::ReceiverSetup receiver;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--simulate" || arg.starts_with("--simulate=")) {
      simulate = true;
      std::string error;
      // "--simulate" is ten characters, so a longer argument has the '=' form and the knobs start
      // at index 11. A knob error exits with status 2.
      if (arg.size() > 10 && !sim::parseReceiverKnobs(arg.substr(11), receiver, &error)) {
        std::fprintf(stderr, "arvex-hid-list: %s\n", error.c_str());
        return 2;
      }
    } else if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
#ifndef _WIN32
    } else if (std::strcmp(argv[i], "--sysfs-root") == 0 && i + 1 < argc) {
      options.sysRoot = argv[++i];
      sysfs = true;
#endif
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  // The simulation and a sysfs tree are two different sources, so asking for both is a usage
  // error.
  if (simulate && sysfs) {
    usage(stderr);
    return 2;
  }
  // The simulated devices must stay alive until the listing ends, so they live in main's scope.
  std::optional<Simulation> simulation;
  std::shared_ptr<hid::Backend> backend;
  if (simulate) {
    simulation.emplace(receiver);
    backend = simulation->backend;
  } else {
#ifdef _WIN32
    backend = hid::makeSystemBackend();
#else
    backend = hid::linux_hid::makeLinuxHidBackend(options);
#endif
  }
  std::vector<hid::CollectionInfo> list;
  // A non-zero result is an error code; enumeration failure exits with status 1.
  if (uint32_t error = backend->enumerate(list)) {
    std::fprintf(stderr, "arvex-hid-list: %s\n", hid::errorText(error));
    return 1;
  }
  int shown = 0;
  for (const auto& c : list) {
    // Without --all, only usage pages from 0xFF00 up are shown.
    if (!all && c.caps.usagePage < 0xFF00) continue;
    ++shown;
    std::printf("%s  %04x:%04x  usage %04x:%04x  ids %s  in %u out %u feature %u  \"%s\"\n",
                c.path.c_str(), c.attributes.vendorId, c.attributes.productId, c.caps.usagePage,
                c.caps.usage, ids(c.caps).c_str(), c.caps.inputReportByteLength,
                c.caps.outputReportByteLength, c.caps.featureReportByteLength, c.product.c_str());
    std::printf("    caps: input %s; output %s; feature %s\n",
                capsText(c.caps.inputValueCaps, c.caps.inputButtonCaps).c_str(),
                capsText(c.caps.outputValueCaps, c.caps.outputButtonCaps).c_str(),
                capsText(c.caps.featureValueCaps, c.caps.featureButtonCaps).c_str());
  }
  // An empty listing still exits with status 0.
  if (shown == 0) {
    std::printf(all ? "No HID collections found.\n" : "No vendor HID collections found.\n");
  }
  return 0;
}
