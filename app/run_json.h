// The one JSON document of --json, for scripts that run the tool on many machines: what the
// run found and did, or what --list saw. Field names are stable; new fields may be added.
#pragma once

#include <string>

#include "app/device_list.h"
#include "app/run_report.h"

namespace app {

// {"tool", "version", "mode": "update", "simulated", "exit_code", "outcome",
//  "duration_seconds", "devices": [...], "steps": [...], "failure": {...} or null}
std::string RunJson(const RunReport& report, bool simulated);

// {"tool", "version", "mode": "list", "simulated", "exit_code", "outcome", "devices": [...]}
std::string ListJson(const DeviceListing& listing, bool simulated, int exitCode);

// The outcome word of an exit code: "up-to-date", "failed", "usage", "no-device",
// "update-available", "interrupted".
const char* OutcomeName(int exitCode);

}  // namespace app
