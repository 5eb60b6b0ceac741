// The command-line options of the tool and their parsing.
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
  bool force = false;           // "/FORCE": update even current firmware
  bool skipMouse = false;       // "/SKIPMOUSE"
  bool skipDongle = false;      // "/SKIPDONGLE"
  bool forceRepairing = false;  // "/FORCEREPAIRING"
  bool log = true;              // "/LOG": always on; the option only sets it again
  std::string forceDir;         // "/FORCEDIR=": take the images from this folder
  int failMouse = 0;            // "/FAILMOUSE=": simulated mouse update failures
  int failDongle = 0;           // "/FAILDONGLE=": simulated receiver update failures
};

// The process's options; set while the command line is parsed, read-only afterwards.
Options& options();

// Applies one Windows-style argument with the tool's historical rules: the flags match the
// whole argument in any letter case; the value options are found anywhere inside the
// argument, case-sensitively. Unrecognised arguments are ignored.
void ParseArgument(const std::string& arg, Options& out);

// Applies the arguments in order (a later occurrence overrides an earlier one). False only
// for an empty argument vector.
bool ParseCommandLine(const std::vector<std::string>& args, Options& out);

// Reads the value of "/FAILMOUSE=" and "/FAILDONGLE=": leading decimal digits after an
// optional sign, anything behind them ignored. A negative number counts as 0 and a number
// beyond the int range as its largest value. False (out unchanged) when no digit leads.
bool ParseDecimalCount(const std::string& text, int& out);

// The Linux launch options beside the historical ones.
struct LaunchOptions {
  bool help = false;
  bool version = false;
  bool console = false;
  bool simulate = false;
  std::string simulateKnobs;  // "--simulate=KNOBS": the simulated devices' knobs
  bool yes = false;
  bool list = false;  // --list: show the devices and their firmware, update nothing
  bool json = false;  // --json: one JSON document on stdout at the end
  // --wait=SECONDS: how long the console waits for the devices; negative: for ever.
  int waitSeconds = -1;
  std::string error;  // a usage error; the tool exits with code 2
};

// Parses argv[1..]: "--" options are the Linux forms (an unknown one is a usage error);
// every other argument goes through ParseArgument in its turn.
LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args, Options& out);

}  // namespace app
