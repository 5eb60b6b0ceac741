/*
 * Parses the tool's command line into an Options object. ParseLaunchOptions handles the "--" Linux
 * forms itself and hands every other argument to ParseArgument, which applies the historical "/"
 * flags and value options. ParseCommandLine applies only the historical rules. Both write into the
 * same Options in argument order, so a later argument overrides an earlier one. The counts go
 * through ParseDecimalCount in both syntaxes, but only the Linux forms turn an unreadable value
 * into a usage error.
 */
#include "app/options.h"

#include <strings.h>

#include <climits>
#include <cstdint>

namespace app {

// A function-local static, built on the first call; every caller gets the same object.
Options& options() {
  static Options opts;
  return opts;
}

bool ParseDecimalCount(const std::string& text, int& out) {
  size_t i = 0;
  bool negative = false;
  // At most one sign is taken; for "-5" negative is set and the digits start at index 1.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t value = 0;
  // Reading stops at the first non-digit, so "12abc" gives 12. Value never exceeds INT_MAX before
  // the multiplication, so value * 10 + 9 fits int64_t; for example, "99999999999" ends as
  // 2147483647.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = INT_MAX;  // saturate instead of overflowing
  }
  // Any negative number, even "-7", yields 0.
  out = negative ? 0 : static_cast<int>(value);
  return true;
}

void ParseArgument(const std::string& arg, Options& out) {
  static const struct {
    const char* name;
    bool Options::*flag;
  } kFlags[] = {
      {"/FORCE", &Options::force},
      {"/SKIPMOUSE", &Options::skipMouse},
      {"/SKIPDONGLE", &Options::skipDongle},
      {"/FORCEREPAIRING", &Options::forceRepairing},
      {"/LOG", &Options::log},
  };
  // strcasecmp compares the whole argument, so "/force" matches but "/FORCEX" does not. A matched
  // flag returns at once and never reaches the value options.
  for (const auto& f : kFlags) {
    if (strcasecmp(arg.c_str(), f.name) == 0) {
      out.*(f.flag) = true;
      return;
    }
  }

  static const std::string kForceDir = "/FORCEDIR=";
  static const std::string kFailMouse = "/FAILMOUSE=";
  static const std::string kFailDongle = "/FAILDONGLE=";

  // An empty value returns at once: force stays as it was and the failure options are not
  // searched.
  if (size_t pos = arg.find(kForceDir); pos != std::string::npos) {
    std::string value = arg.substr(pos + kForceDir.size());
    if (value.empty()) return;
    out.forceDir = value;
    out.force = true;
    // The same argument is still searched for the failure options below.
  }
  // Because the whole argument is searched again, "/FORCEDIR=/FAILMOUSE=3" sets forceDir to
  // "/FAILMOUSE=3" and failMouse to 3. After this option, "/FAILDONGLE=" in the same argument is
  // not looked for. An unreadable count leaves failMouse unchanged.
  if (size_t pos = arg.find(kFailMouse); pos != std::string::npos) {
    std::string value = arg.substr(pos + kFailMouse.size());
    if (!value.empty()) ParseDecimalCount(value, out.failMouse);
    return;
  }
  if (size_t pos = arg.find(kFailDongle); pos != std::string::npos) {
    std::string value = arg.substr(pos + kFailDongle.size());
    if (!value.empty()) ParseDecimalCount(value, out.failDongle);
  }
}

bool ParseCommandLine(const std::vector<std::string>& args, Options& out) {
  // An empty vector leaves out untouched.
  if (args.empty()) return false;
  for (const auto& arg : args) ParseArgument(arg, out);
  return true;
}

namespace {

// True (and the text after the equals sign in value) when arg is "--name=...".
bool TakeValue(const std::string& arg, const std::string& name, std::string& value) {
  // "--wait=30" gives "30". A bare "--wait" has no "=", so it does not match.
  std::string prefix = name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Whole decimal seconds; at most 2,000,000 (23 days), so that the wait in milliseconds
// fits a timer period.
bool ParseWaitSeconds(const std::string& text, int& out) {
  constexpr long kMaxSeconds = 2'000'000;
  // The 7-character cap keeps value below 10,000,000, so long cannot overflow. Leading zeros count
  // toward it: "0000005" passes and "00000005" fails. No sign is accepted.
  if (text.empty() || text.size() > 7) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // 2,000,000 s is 2,000,000,000 ms, below the int maximum of 2,147,483,647. On failure out keeps
  // its earlier value.
  if (value > kMaxSeconds) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args, Options& out) {
  LaunchOptions launch;
  for (const auto& arg : args) {
    // Anything not starting with "--", such as "-x" or "/FORCE", goes to the historical rules,
    // which ignore what they do not know.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      ParseArgument(arg, out);
      continue;
    }
    std::string value;
    if (arg == "--help") {
      launch.help = true;
    } else if (arg == "--version") {
      launch.version = true;
    } else if (arg == "--console") {
      launch.console = true;
    } else if (arg == "--simulate") {
      launch.simulate = true;
    } else if (TakeValue(arg, "--simulate", value)) {
      // The knobs belong to the simulated devices, which check them.
      launch.simulate = true;
      launch.simulateKnobs = value;
    } else if (arg == "--yes") {
      launch.yes = true;
    } else if (arg == "--list") {
      launch.list = true;
    } else if (arg == "--json") {
      launch.json = true;
    } else if (TakeValue(arg, "--wait", value)) {
      // On failure waitSeconds keeps its earlier value, -1 unless an earlier "--wait" set it.
      if (!ParseWaitSeconds(value, launch.waitSeconds)) {
        launch.error = "option '--wait' needs a number of seconds, not '" + value + "'";
      }
    } else if (arg == "--force") {
      out.force = true;
    } else if (arg == "--skip-mouse") {
      out.skipMouse = true;
    } else if (arg == "--skip-dongle") {
      out.skipDongle = true;
    } else if (arg == "--force-repairing") {
      out.forceRepairing = true;
    } else if (TakeValue(arg, "--force-dir", value)) {
      if (value.empty()) {
        launch.error = "option '--force-dir' needs a folder";
      } else {
        out.forceDir = value;
        out.force = true;
      }
    } else if (TakeValue(arg, "--fail-mouse", value)) {
      // An empty or non-numeric value is an error here, unlike "/FAILMOUSE="; "3x" is still read
      // as 3.
      if (!ParseDecimalCount(value, out.failMouse)) {
        launch.error = "option '--fail-mouse' needs a number, not '" + value + "'";
      }
    } else if (TakeValue(arg, "--fail-dongle", value)) {
      if (!ParseDecimalCount(value, out.failDongle)) {
        launch.error = "option '--fail-dongle' needs a number, not '" + value + "'";
      }
    } else {
      launch.error = "unrecognized option '" + arg + "'";
    }
    // Parsing stops at the first error; what earlier arguments wrote into out stays.
    if (!launch.error.empty()) break;
  }
  return launch;
}

}  // namespace app
