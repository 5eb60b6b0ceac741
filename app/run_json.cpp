/*
 * Builds the --json documents, either from a finished RunReport or from a DeviceListing. Both
 * start from Header, which records the tool, the package version, the mode, the simulation flag
 * and the exit code with its outcome word. RunJson then adds one entry per device through Device,
 * the steps with their timings, and the failure. ListJson adds only the listed devices. Text turns
 * empty strings into JSON null, and dumping replaces invalid UTF-8 rather than throwing.
 */
#include "app/run_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/exit_codes.h"
#include "app/package_identity.h"

namespace app {
namespace {

// Fields in the order written, which reads better than sorted.
using json = nlohmann::ordered_json;

// An empty text becomes null, so scripts can test for null instead of comparing with "".
json Text(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

const char* SettingsName(SettingsOutcome settings) {
  switch (settings) {
    case SettingsOutcome::Restored:
      return "restored";
    case SettingsOutcome::Kept:
      return "kept-for-next-run";
    case SettingsOutcome::None:
      break;
  }
  return "none";
}

json Device(const DeviceReport& d, bool skipOption) {
  // Once the device has been seen again, its last state counts; until then its first state does. A
  // mouse first found in its bootloader and never read again therefore reports true here.
  const bool bootloaderNow = d.seenAgain ? d.bootloaderNow : d.bootloader;
  json out;
  out["kind"] = d.kind;
  out["found"] = d.found;
  out["bootloader"] = d.bootloader;
  // A device first found in its bootloader has only a placeholder phrase in before, so null is
  // written instead.
  out["firmware_before"] = d.bootloader ? json(nullptr) : Text(d.before);
  // Only a firmware read again outside the bootloader counts as the firmware after the run. An
  // empty after also becomes null through Text.
  out["firmware_after"] = d.seenAgain && !d.bootloaderNow ? Text(d.after) : json(nullptr);
  out["in_bootloader_at_end"] = d.found ? json(bootloaderNow) : json(nullptr);
  out["updated"] = d.updated();
  out["up_to_date"] = d.found ? json(d.upToDate()) : json(nullptr);
  if (d.kind == "receiver") out["mouse_paired"] = d.found ? json(d.paired) : json(nullptr);
  if (d.kind == "mouse") out["settings"] = SettingsName(d.settings);
  // Why an old firmware stayed: the option, or the run that did not get there.
  if (d.updated()) {
    out["action"] = "updated";
    out["reason"] = nullptr;
  } else if (!d.skippedBy.empty()) {
    out["action"] = "skipped";
    out["reason"] = d.skippedBy;
  } else if (!d.found) {
    out["action"] = "none";
    out["reason"] = "not found";
  } else if (d.attempted) {
    out["action"] = "failed";
    out["reason"] = bootloaderNow ? "left in its bootloader" : "the update did not succeed";
  } else if (d.upToDate()) {
    out["action"] = "none";
    out["reason"] = skipOption ? "skipped and current" : "current";
  } else {
    out["action"] = "not-updated";
    out["reason"] = bootloaderNow ? "in its bootloader" : nullptr;
  }
  return out;
}

json Header(const char* mode, bool simulated, int exitCode) {
  json out;
  out["tool"] = "arvex-firmware-update";
  out["version"] = kPackageVersion;
  out["mode"] = mode;
  out["simulated"] = simulated;
  out["exit_code"] = exitCode;
  out["outcome"] = OutcomeName(exitCode);
  return out;
}

}  // namespace

const char* OutcomeName(int exitCode) {
  switch (exitCode) {
    case kExitUpToDate:
      return "up-to-date";
    case kExitFailure:
      return "failed";
    case kExitUsage:
      return "usage";
    case kExitNoDevice:
      return "no-device";
    case kExitUpdateAvailable:
      return "update-available";
    case kExitNotPaired:
      return "not-paired";
    case kExitNotUpdated:
      return "not-updated";
    default:
      // Codes above kExitSignalBase are read as ended by a signal; any other unmatched code is
      // unknown.
      return exitCode > kExitSignalBase ? "interrupted" : "unknown";
  }
}

std::string RunJson(const RunReport& report, bool simulated) {
  json out = Header("update", simulated, report.exitCode());
  // Rounded to milliseconds: 12.34567 s becomes round(12345.67) / 1000, which is 12.346.
  out["duration_seconds"] = std::round(report.seconds() * 1000) / 1000;
  out["devices"] = json::array({Device(report.mouse(), report.options().skipMouse),
                                Device(report.receiver(), report.options().skipDongle)});
  json steps = json::array();
  for (const StepReport& s : report.steps()) {
    // A step without an outcome was still open when the report was read, so it shows as "running".
    steps.push_back({{"step", s.name},
                     {"title", RunReport::StepTitle(s.name)},
                     {"outcome", s.outcome.empty() ? "running" : s.outcome},
                     {"attempts", s.attempts},
                     {"seconds", std::round(s.seconds * 1000) / 1000},
                     {"detail", Text(s.detail)}});
  }
  out["steps"] = std::move(steps);
  // The failure is null unless Fail recorded a step.
  if (report.failedStep().empty()) {
    out["failure"] = nullptr;
  } else {
    out["failure"] = {{"step", report.failedStep()}, {"reason", report.failureReason()}};
  }
  // Invalid UTF-8 (a folder name, say) is replaced rather than ending the tool.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string ListJson(const DeviceListing& listing, bool simulated, int exitCode) {
  json out = Header("list", simulated, exitCode);
  json devices = json::array();
  for (const ListedDevice& d : listing.devices) {
    json device;
    device["kind"] = d.kind;
    device["description"] = d.description;
    device["firmware"] = Text(d.firmware);
    device["up_to_date"] = d.upToDate ? json(*d.upToDate) : json(nullptr);
    devices.push_back(std::move(device));
  }
  out["devices"] = std::move(devices);
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace app
