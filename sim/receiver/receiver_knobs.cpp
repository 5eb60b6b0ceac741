/*
 * Parses the receiver's textual knobs into a ReceiverSetup. parseReceiverKnobs splits a comma list
 * and hands each trimmed item to applyReceiverKnob. applyReceiverKnob splits the item at the first
 * '=' and matches the name against value-less flags, then knobs with an optional value, then knobs
 * that need a value. Small helpers trim blanks, read whole-string numbers, split at a colon and
 * look up boot steps and firmware versions. Knobs only set or add to fields of the setup they are
 * given, and items applied before a failing one stay applied.
 */
#include "sim/receiver/receiver_knobs.h"

#include <charconv>
#include <optional>

namespace sim {
namespace {

using std::chrono::milliseconds;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
  // A 0x or 0X prefix is dropped only for base 16, so "0x1F" and "1F" both read as 31.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  T value{};
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be the number, so "12a", an empty string and a value too big for T (for
  // uint8_t, hex "100") all give nullopt; a leading minus is refused for unsigned T.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<uint8_t> registerAddress(std::string_view s) {
  // Register addresses are hexadecimal with an optional 0x: "b2" gives 0xB2, and "100" is refused
  // because it exceeds 0xFF.
  auto v = number<unsigned>(s, 16);
  if (!v || *v > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// "A:B" into its two halves; B empty when there is no colon.
std::pair<std::string_view, std::string_view> splitColon(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {s, {}};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::optional<BootStep> stepNamed(std::string_view name) {
  // Tries each enum value by number from 0 up to Identity and compares the text against its
  // bootStepName.
  for (int i = 0; i <= static_cast<int>(BootStep::Identity); ++i) {
    auto step = static_cast<BootStep>(i);
    if (name == bootStepName(step)) return step;
  }
  return std::nullopt;
}

// "NN.RR.BBBB", hexadecimal fields.
std::optional<ReceiverFirmware> firmwareNamed(std::string_view s) {
  size_t first = s.find('.');
  size_t second = first == std::string_view::npos ? first : s.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto n = number<uint8_t>(s.substr(0, first), 16);
  auto r = number<uint8_t>(s.substr(first + 1, second - first - 1), 16);
  auto b = number<uint16_t>(s.substr(second + 1), 16);
  if (!n || !r || !b) return std::nullopt;
  return ReceiverFirmware{*n, *r, *b};
}

}  // namespace

KnobResult applyReceiverKnob(std::string_view knob, ReceiverSetup& setup) {
  knob = trim(knob);
  std::string_view name = knob, value;
  bool hasValue = false;
  // Only the first '=' separates name from value, so "mouse-name=a=b" names the mouse "a=b".
  if (size_t eq = knob.find('='); eq != std::string_view::npos) {
    name = knob.substr(0, eq);
    value = knob.substr(eq + 1);
    hasValue = true;
  }
  ReceiverConfig& c = setup.config;
  ReceiverFaults& f = setup.faults;
  const KnobResult ok = KnobResult::Applied, bad = KnobResult::BadValue;

  // Knobs without a value.
  struct Flag {
    std::string_view name;
    void (*apply)(ReceiverSetup&);
  };
  // The table is built once, and each lambda captures nothing, so it converts to the plain
  // function pointer the entry holds.
  static const Flag flags[] = {
      {"old-receiver", [](ReceiverSetup& s) { s.config.firmware = kOldReceiverFirmware; }},
      {"current-receiver", [](ReceiverSetup& s) { s.config.firmware = kCurrentReceiverFirmware; }},
      {"bootloader", [](ReceiverSetup& s) { s.config.startInBootloader = true; }},
      {"no-paired-mouse", [](ReceiverSetup& s) { s.config.mousePaired = false; }},
      {"link-loss", [](ReceiverSetup& s) { s.config.mouseLinked = false; }},
      {"lock-expires", [](ReceiverSetup& s) { s.config.autoPair = false; }},
      {"lose-lock-closed", [](ReceiverSetup& s) { s.faults.loseLockClosed = true; }},
      {"late-answers", [](ReceiverSetup& s) { s.faults.lateDeviceAnswers = true; }},
      {"ignore-icp", [](ReceiverSetup& s) { s.faults.ignoreIcp = true; }},
      {"bad-window", [](ReceiverSetup& s) { s.faults.badWindow = true; }},
      {"stay-in-bootloader", [](ReceiverSetup& s) { s.faults.stayInBootloader = true; }},
      {"bare-answers", [](ReceiverSetup& s) { s.faults.bareAnswers = true; }},
      {"come-back-early", [](ReceiverSetup& s) { s.config.restartDelay = milliseconds(0); }},
      {"come-back-late", [](ReceiverSetup& s) { s.config.restartDelay = milliseconds(6000); }},
  };
  for (const Flag& flag : flags) {
    if (name != flag.name) continue;
    // A recognized flag given a value, such as "bootloader=1", counts as a bad value rather than
    // an unknown knob.
    if (hasValue) return bad;
    flag.apply(setup);
    return ok;
  }

  // Knobs whose value may be left out ("all", or a default).
  if (name == "fast" || name == "fast-copy" || name == "drop-replay") {
    // -1 means no limit: registerCommand only counts positive values down and treats any nonzero
    // count as active. So "fast" alone keeps answers fast for good, while "fast=3" covers the next
    // three.
    int count = -1;
    if (hasValue) {
      auto n = number<int>(value);
      if (!n || *n < 1) return bad;
      count = *n;
    }
    if (name == "drop-replay") {
      f.dropReplays = count;
    } else {
      f.fastAnswers = count;
      // fast and fast-copy share one counter; fast-copy also makes registerCommand send each fast
      // answer a second time.
      f.copyFastAnswers = name == "fast-copy";
    }
    return ok;
  }
  if (name == "silent") {
    // Bare "silent" mutes every register answer, while "silent=b2" mutes one address and can be
    // repeated to add more.
    if (!hasValue) {
      f.silent = true;
      return ok;
    }
    auto reg = registerAddress(value);
    if (!reg) return bad;
    f.silentRegisters.insert(*reg);
    return ok;
  }
  if (name == "foreign-write") {
    // Without a value, the foreign write comes 2000 ms after plugging in.
    auto ms = hasValue ? number<unsigned>(value) : std::optional<unsigned>(2000);
    if (!ms) return bad;
    f.foreignWriteAfter = milliseconds(*ms);
    return ok;
  }

  // Knobs with a value.
  if (name == "firmware" || name == "mouse-name" || name == "latency" || name == "busy" ||
      name == "error" || name == "return-delay" || name == "bootloader-delay" ||
      name == "unplug-at" || name == "wrong-answer" || name == "late-answer" ||
      name == "no-answer" || name == "lock-seconds") {
    // These names are known, so a missing or empty value is BadValue; any other name falls through
    // to Unknown and leaves setup untouched.
    if (!hasValue || value.empty()) return bad;
  } else {
    return KnobResult::Unknown;
  }
  if (name == "firmware") {
    auto fw = firmwareNamed(value);
    if (!fw) return bad;
    c.firmware = *fw;
  } else if (name == "mouse-name") {
    c.mouse.name = std::string(value);
  } else if (name == "latency") {
    if (value == "frame") {
      f.latency = ReceiverFaults::kNextFrame;
    } else {
      auto us = number<unsigned>(value);
      if (!us) return bad;
      f.latency = std::chrono::microseconds(*us);
    }
  } else if (name == "busy") {
    auto n = number<int>(value);
    if (!n || *n < 0) return bad;
    f.busy = *n;
  } else if (name == "error") {
    auto [reg, code] = splitColon(value);
    auto address = registerAddress(reg);
    auto c8 = number<unsigned>(code);
    if (!address || !c8 || *c8 > 0xFF) return bad;
    // The register is hex but the code is decimal: "error=b2:9" makes register 0xB2 answer error
    // 9. A later error knob for the same register replaces the earlier one.
    f.registerErrors[*address] = static_cast<uint8_t>(*c8);
  } else if (name == "return-delay" || name == "bootloader-delay") {
    auto ms = number<unsigned>(value);
    if (!ms) return bad;
    (name == "return-delay" ? c.restartDelay : c.bootloaderArrival) = milliseconds(*ms);
  } else if (name == "lock-seconds") {
    auto seconds = number<unsigned>(value);
    // The range is 1 to 255 to fit the uint8_t field; openLock treats a lockSeconds of 0 as unset.
    if (!seconds || *seconds < 1 || *seconds > 0xFF) return bad;
    c.lockSeconds = static_cast<uint8_t>(*seconds);
  } else if (name == "unplug-at") {
    auto [at, after] = splitColon(value);
    auto n = number<int>(at);
    // "unplug-at=5:300" unplugs at the fifth command and plugs back 300 ms later; without the
    // colon part, replugAfter keeps its previous value.
    if (!n || *n < 1) return bad;
    f.unplugAtCommand = *n;
    if (!after.empty()) {
      auto ms = number<unsigned>(after);
      if (!ms) return bad;
      f.replugAfter = milliseconds(*ms);
    }
  } else {  // wrong-answer, late-answer, no-answer
    auto [stepText, nth] = splitColon(value);
    auto step = stepNamed(stepText);
    // The count after the colon defaults to 1: "no-answer=erase" hits the first erase and
    // "no-answer=erase:3" the third. Each knob appends one fault, so several faults can
    // accumulate.
    auto n = nth.empty() ? std::optional<int>(1) : number<int>(nth);
    if (!step || !n || *n < 1) return bad;
    StepFault::Kind kind = name == "wrong-answer"  ? StepFault::Kind::Wrong
                           : name == "late-answer" ? StepFault::Kind::Late
                                                   : StepFault::Kind::Silent;
    f.steps.push_back({*step, kind, *n});
  }
  return ok;
}

bool parseReceiverKnobs(std::string_view text, ReceiverSetup& setup, std::string* error) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // After the last item, text becomes empty and the loop ends; "a,,b" or a trailing comma give
    // empty items, which are skipped.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    switch (applyReceiverKnob(item, setup)) {
      case KnobResult::Applied:
        break;
      case KnobResult::Unknown:
        if (error) *error = "unknown receiver knob \"" + std::string(item) + "\"";
        return false;
      case KnobResult::BadValue:
        if (error) *error = "bad receiver knob \"" + std::string(item) + "\"";
        return false;
    }
  }
  return true;
}

}  // namespace sim
