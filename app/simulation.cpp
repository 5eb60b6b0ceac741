/*
 * Turns a comma-separated knob string into a SimulationSetup and builds the simulated hardware
 * from it. ParseSimulationKnobs splits and trims the items and offers each one first to the tool's
 * own knobs, then, only if the name is not one of those, to the receiver's knob parser, stopping
 * at the first failure. The Simulation constructor installs the simulated HID and Bluetooth
 * backends for the whole process and plugs the devices, and the destructor unplugs them and
 * removes both backends. StateJson reads the devices' current state back as one JSON object.
 */
#include "app/simulation.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/bluetooth.h"
#include "platform/hid.h"

namespace app {
namespace {

// Strips only spaces and tabs, at both ends; an item made only of blanks becomes empty, and the
// caller skips it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the whole of `s` in `base` and gives nullopt for empty text, trailing characters ("12x"),
// or a value out of range for T (base 16 "100" as uint8_t is 0x100). std::from_chars takes no "0x"
// prefix and no '-' for unsigned types.
template <typename T>
std::optional<T> Number(std::string_view s, int base = 10) {
  T value{};
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "M.N.BB": the mouse's BCD version (major, minor) and build, hexadecimal as the mouse
// reports them ("3.3.21" is version 0x0303, build 0x0021).
std::optional<sim::BcdVersion> MouseFirmware(std::string_view s) {
  const size_t first = s.find('.');
  const size_t second = first == std::string_view::npos ? first : s.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = Number<uint8_t>(s.substr(0, first), 16);
  auto minor = Number<uint8_t>(s.substr(first + 1, second - first - 1), 16);
  auto build = Number<uint16_t>(s.substr(second + 1), 16);
  if (!major || !minor || !build) return std::nullopt;
  // Major goes in the high byte: "3.2.19" gives version 0x0302 and build 0x0019.
  return sim::BcdVersion{static_cast<uint16_t>((*major << 8) | *minor), *build};
}

// What the mouse reports after the tool's update (both firmwares): nothing to update.
constexpr sim::BcdVersion kCurrentMouse{0x0303, 0x0021};

// Unknown only means the name is not one of the tool's own, and the caller then tries the
// receiver's knobs. BadValue means the name matched but its value was rejected.
enum class Knob { Applied, Unknown, BadValue };

// The knobs that are the tool's own: the mouse's, which devices are there, and the
// shorter names of two receiver set-ups.
Knob ApplyToolKnob(std::string_view knob, SimulationSetup& s) {
  // The split is at the first '=', so the value may itself contain '='. Without '=' the value
  // stays empty, so "mouse-firmware" or "mouse-latency" alone comes out as BadValue.
  std::string_view name = knob, value;
  bool hasValue = false;
  if (size_t eq = knob.find('='); eq != std::string_view::npos) {
    name = knob.substr(0, eq);
    value = knob.substr(eq + 1);
    hasValue = true;
  }
  struct Flag {
    std::string_view name;
    void (*apply)(SimulationSetup&);
  };
  // The lambdas capture nothing, so each one converts to the plain function pointer that Flag
  // stores.
  static const Flag flags[] = {
      {"no-mouse", [](SimulationSetup& s) { s.mouseOnCable = false; }},
      {"no-receiver", [](SimulationSetup& s) { s.receiverPlugged = false; }},
      {"current-mouse",
       [](SimulationSetup& s) { s.mouse.mainFirmware = s.mouse.secondFirmware = kCurrentMouse; }},
      {"mouse-in-bootloader", [](SimulationSetup& s) { s.mouse.startInBootloader = true; }},
      {"mouse-never-returns",
       [](SimulationSetup& s) { s.mouseFaults.neverReturnFromBootloader = true; }},
      {"mouse-refuse-settings",
       [](SimulationSetup& s) { s.mouseFaults.refuseSettingChanges = true; }},
      // A receiver whose flash was erased has lost its pairing as well.
      {"receiver-in-bootloader",
       [](SimulationSetup& s) {
         s.receiver.config.startInBootloader = true;
         s.receiver.config.mousePaired = false;
       }},
      {"unpaired", [](SimulationSetup& s) { s.receiver.config.mousePaired = false; }},
  };
  for (const Flag& flag : flags) {
    if (name != flag.name) continue;
    // A flag given any value, even an empty one as in "no-mouse=", is refused rather than ignored.
    if (hasValue) return Knob::BadValue;
    flag.apply(s);
    return Knob::Applied;
  }
  if (name == "mouse-firmware") {
    auto fw = MouseFirmware(value);
    if (!fw) return Knob::BadValue;
    // Only the main firmware is set, while current-mouse sets both. Knobs apply from left to
    // right, so "current-mouse,mouse-firmware=3.2.19" leaves the second firmware current, and the
    // reverse order overwrites the main firmware with the current one.
    s.mouse.mainFirmware = *fw;
    return Knob::Applied;
  }
  if (name == "mouse-latency") {
    // "frame" is tested before the numeric parse, which would reject it. Through Number<unsigned>,
    // zero microseconds is accepted and a sign is not.
    if (value == "frame") {
      s.mouseFaults.latency = sim::MouseFaults::kNextFrame;
      return Knob::Applied;
    }
    auto us = Number<unsigned>(value);
    if (!us) return Knob::BadValue;
    s.mouseFaults.latency = std::chrono::microseconds(*us);
    return Knob::Applied;
  }
  // Each entry points at an int field of MouseFaults, so one loop parses and stores all four
  // counts.
  static const struct {
    std::string_view name;
    int sim::MouseFaults::*count;
  } counts[] = {
      {"mouse-busy", &sim::MouseFaults::busyCommands},
      {"mouse-drop", &sim::MouseFaults::dropAnswer},
      {"mouse-refuse-block", &sim::MouseFaults::refuseBlock},
      {"mouse-unplug-after", &sim::MouseFaults::unplugAfterReports},
  };
  for (const auto& c : counts) {
    if (name != c.name) continue;
    auto n = Number<int>(value);
    // Counts below 1 are refused, so "mouse-busy=0" is a BadValue, not a way to turn the fault
    // off.
    if (!n || *n < 1) return Knob::BadValue;
    s.mouseFaults.*(c.count) = *n;
    return Knob::Applied;
  }
  return Knob::Unknown;
}

}  // namespace

// The option wins. Otherwise ARVEX_PLATFORM must be exactly "sim", compared case-sensitively; when
// it is unset or holds anything else, the result is false.
bool SimulationRequested(bool simulateOption) {
  if (simulateOption) return true;
  const char* platform = std::getenv("ARVEX_PLATFORM");
  return platform != nullptr && std::strcmp(platform, "sim") == 0;
}

bool ParseSimulationKnobs(std::string_view text, SimulationSetup& setup, std::string* error) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    // After the last comma the rest becomes empty and ends the loop, so "a," yields the single
    // item "a".
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items from ",," or from leading and trailing commas are skipped rather than reported.
    if (item.empty()) continue;
    Knob result = ApplyToolKnob(item, setup);
    if (result == Knob::Unknown) {
      // A name the tool handles never reaches the receiver's parser. The tool's "unpaired", for
      // example, is the one applied.
      switch (sim::applyReceiverKnob(item, setup.receiver)) {
        case sim::KnobResult::Applied:
          result = Knob::Applied;
          break;
        case sim::KnobResult::BadValue:
          result = Knob::BadValue;
          break;
        case sim::KnobResult::Unknown:
          break;
      }
    }
    if (result == Knob::Applied) continue;
    // On failure, the knobs before the failing one are already applied to `setup`, and `error` may
    // be null when no message is wanted.
    if (error != nullptr) {
      *error = (result == Knob::Unknown ? "unknown simulation knob '" : "bad simulation knob '") +
               std::string(item) + "'";
    }
    return false;
  }
  return true;
}

const char* SimulationKnobHelp() {
  return "  Devices:\n"
         "    current-mouse          the mouse already carries the tool's firmware\n"
         "    mouse-firmware=M.N.BB  the mouse's firmware (hexadecimal; default 3.2.19)\n"
         "    mouse-in-bootloader    the mouse starts in its bootloader\n"
         "    no-mouse               the mouse is not on its cable\n"
         "    old-receiver           receiver firmware 39.01.0020: the mouse pairs again\n"
         "                           after the update (default 39.02.0021)\n"
         "    current-receiver       the receiver already carries the tool's firmware\n"
         "    firmware=NN.RR.BBBB    the receiver's firmware (hexadecimal)\n"
         "    receiver-in-bootloader the receiver starts in its bootloader, flash erased\n"
         "                           and its pairing lost\n"
         "    bootloader             the receiver starts in its bootloader, pairing kept\n"
         "    unpaired               the mouse is not paired to the receiver\n"
         "                           (also: no-paired-mouse)\n"
         "    no-receiver            no receiver is plugged in\n"
         "    link-loss              the paired mouse is out of range\n"
         "    mouse-name=TEXT        the paired mouse's name as the receiver knows it\n"
         "    lock-expires           the mouse does not pair while the lock is open\n"
         "    lock-seconds=S         the lock closes after S seconds (instead of 30)\n"
         "    lose-lock-closed       the lock's closing is not reported to the tool\n"
         "  Timing:\n"
         "    mouse-latency=US|frame the mouse answers after US microseconds\n"
         "    latency=US|frame       the receiver answers after US microseconds\n"
         "    return-delay=MS        the receiver restarts MS after leaving its bootloader\n"
         "    come-back-early, come-back-late\n"
         "                           return-delay=0, return-delay=6000\n"
         "    bootloader-delay=MS    the receiver's bootloader arrives MS after it left\n"
         "  Mouse faults:\n"
         "    mouse-busy=N, mouse-drop=N\n"
         "                           the next N commands are answered busy, or not at all\n"
         "    mouse-refuse-block=N   the mouse refuses firmware block N once\n"
         "    mouse-unplug-after=N   the mouse is unplugged after N reports\n"
         "    mouse-never-returns    the mouse does not come back from its bootloader\n"
         "    mouse-refuse-settings  the mouse refuses the profile restore\n"
         "  Receiver faults:\n"
         "    fast[=N], fast-copy[=N]\n"
         "                           register answers in under a millisecond (copied)\n"
         "    silent[=REG], busy=N, error=REG:CODE\n"
         "                           register answers missing, busy or refused\n"
         "    late-answers           the paired mouse's answers come late\n"
         "    drop-replay[=N]        replays announce no paired device\n"
         "    ignore-icp             the receiver does not enter its bootloader\n"
         "    bad-window             the bootloader reports a window no image fits\n"
         "    wrong-answer=STEP[:N], late-answer=STEP[:N], no-answer=STEP[:N]\n"
         "                           the Nth bootloader command of STEP (window, erase,\n"
         "                           clear, write, program, check, leave, identity)\n"
         "                           fails, comes late or is not answered\n"
         "    stay-in-bootloader     the receiver restarts into its bootloader\n"
         "    unplug-at=N[:MS]       the receiver is pulled out at its Nth command\n"
         "                           (plugged in again MS later)\n"
         "    foreign-write[=MS]     another program clears register 0x00\n";
}

// The members are built in the order they are declared, so setup_ is filled first and mouse_ and
// receiver_ read the moved-in copy, not the moved-from parameter. receiver_ shares mouse_, and
// bluetooth_ is built over backend_.
Simulation::Simulation(SimulationSetup setup)
    : setup_(std::move(setup)),
      backend_(sim::SimulatedHidBackend::create()),
      bluetooth_(sim::SimulatedBluetoothBackend::create(backend_)),
      mouse_(std::make_shared<sim::SimulatedMouse>(setup_.mouse)),
      receiver_(std::make_shared<sim::SimulatedReceiver>(setup_.receiver.config, mouse_)) {
  platform::hid::installBackend(backend_);
  // The radio is added before the Bluetooth backend is installed, so the installed backend already
  // has it.
  bluetooth_->addRadio();
  platform::bluetooth::installBackend(bluetooth_);
  // Faults are set before either device is plugged, so they hold from the first report.
  mouse_->setFaults(setup_.mouseFaults);
  receiver_->setFaults(setup_.receiver.faults);
  // With no-mouse or no-receiver, the device object still exists but stays unplugged, and
  // StateJson still describes it.
  if (setup_.receiverPlugged) backend_->plug(receiver_);
  if (setup_.mouseOnCable) backend_->plug(mouse_);
}

Simulation::~Simulation() {
  // Only a device that is plugged now is unplugged; one pulled by a fault such as
  // mouse-unplug-after, or never plugged, is skipped. The backends are then removed in the reverse
  // order of their installation.
  if (auto plug = backend_->plugOf(*mouse_)) backend_->unplug(*plug);
  if (auto plug = backend_->plugOf(*receiver_)) backend_->unplug(*plug);
  platform::bluetooth::installBackend(nullptr);
  platform::hid::installBackend(nullptr);
}

std::string Simulation::StateJson() {
  char text[512];
  const sim::BcdVersion mouse = mouse_->mainFirmware();
  const sim::BcdVersion second = mouse_->secondFirmware();
  const auto receiver = receiver_->application();
  // When the receiver reports no application firmware, the field is written as the bare JSON
  // literal null, not as a string.
  char receiverFirmware[32] = "null";
  if (receiver) {
    // Release in hexadecimal and build as two hexadecimal digits: release 0x2 with build 0x34
    // gives "2.34".
    std::snprintf(receiverFirmware, sizeof receiverFirmware, "\"%x.%02x\"", receiver->release,
                  receiver->build);
  }
  // Plugged comes from the backend, not from the setup flags, so it shows unplugging done by
  // faults. The mouse's version splits into its high and low byte: 0x0303 with build 0x0021 gives
  // "3.3.21".
  std::snprintf(text, sizeof text,
                "{\"mouse\": {\"plugged\": %s, \"in_bootloader\": %s, \"firmware\": "
                "\"%x.%x.%02x\", \"second_firmware\": \"%x.%x.%02x\"}, \"receiver\": "
                "{\"plugged\": %s, \"in_bootloader\": %s, \"firmware\": %s, "
                "\"mouse_linked\": %s}}",
                backend_->plugOf(*mouse_) ? "true" : "false",
                mouse_->inBootloader() ? "true" : "false", mouse.version >> 8, mouse.version & 0xFF,
                mouse.build, second.version >> 8, second.version & 0xFF, second.build,
                backend_->plugOf(*receiver_) ? "true" : "false",
                receiver_->inBootloader() ? "true" : "false", receiverFirmware,
                receiver_->mouseLinked() ? "true" : "false");
  return text;
}

}  // namespace app
