/*
 * Formats one device's report for the device-info tool. describe prints the name, product id and
 * firmware version, then one table row per feature from a single call to features(). With details
 * on, print_details is handed that same list, and listed asks for a settings feature only when its
 * id appears there, so a device without a feature simply has no line for it. Every read that fails
 * drops its own line, so partial values are never printed.
 */
#include "tools/device-info/device_report.h"

#include <string>
#include <vector>

#include "devio/error_code.h"
#include "devio/error_record.h"
#include "devio/feature.h"
#include "devio/features/feature_names.h"
#include "devio/features/ifeature0007_device_friendly_name.h"
#include "devio/features/ifeature1000_battery_unified_level_status.h"
#include "devio/features/ifeature2201_adjustable_dpi.h"
#include "devio/features/ifeature8060_report_rate.h"
#include "devio/features/ifeature8070_color_led_effects.h"
#include "devio/ifeature0003_firmware_info.h"

namespace device_info {
namespace {

// Letters come in the fixed order O, H, E, so an obsolete hidden feature shows "OH". A feature
// with none gives an empty string, which the table pads into a blank column.
std::string flags_of(devio::Feature& f) {
  std::string flags;
  if (f.obsolete()) flags += 'O';
  if (f.hidden()) flags += 'H';
  if (f.engineering()) flags += 'E';
  return flags;
}

// Only features the device lists are asked: a missing one is simply not shown.
template <class I>
std::shared_ptr<I> listed(devio::IDevice& device,
                          const std::vector<std::shared_ptr<devio::Feature>>& list, int id) {
  // This is a linear search of the list describe already read. feature_as is called only on a
  // match, so no unlisted feature is ever requested.
  for (const auto& f : list) {
    if (f->id() == id) return devio::feature_as<I>(device, id);
  }
  return nullptr;
}

void print_details(devio::IDevice& device, const std::vector<std::shared_ptr<devio::Feature>>& list,
                   std::FILE* out) {
  if (auto name = listed<devio::IFeature0007DeviceFriendlyName>(device, list, 0x0007)) {
    std::string text, def;
    // Both names must read, or the line is skipped rather than printed half-empty.
    if (name->ReadFriendlyName(&text) && name->ReadDefaultFriendlyName(&def)) {
      std::fprintf(out, "  friendly name \"%s\" (default \"%s\")\n", text.c_str(), def.c_str());
    }
  }
  if (auto battery = listed<devio::IFeature1000BatteryUnifiedLevelStatus>(device, list, 0x1000)) {
    int level = 0, next = 0, status = 0;
    if (battery->GetBatteryLevelStatus(&level, &next, &status)) {
      std::fprintf(out, "  battery %d%% (next level %d%%), status %d\n", level, next, status);
    }
  }
  if (auto dpi = listed<devio::IFeature2201AdjustableDPI>(device, list, 0x2201)) {
    int sensors = 0;
    if (dpi->GetSensorCount(&sensors)) {
      // Each sensor is read on its own. One whose reads fail is skipped, and the others are still
      // printed.
      for (int s = 0; s < sensors; ++s) {
        int now = 0, step = 0;
        std::vector<uint16_t> range;
        if (!dpi->GetSensorDPI(&now, s) || !dpi->GetSensorDPIList(&range, &step, s)) continue;
        std::string offered;
        for (uint16_t v : range)
          offered += (offered.empty() ? "" : (step ? "-" : ", ")) + std::to_string(v);
        if (step) offered += ", step " + std::to_string(step);
        std::fprintf(out, "  sensor %d: %d dpi (%s)\n", s, now, offered.c_str());
      }
    }
  }
  if (auto rate = listed<devio::IFeature8060ReportRate>(device, list, 0x8060)) {
    int ms = 0;
    if (rate->GetReportRate(&ms)) std::fprintf(out, "  reports every %d ms\n", ms);
  }
  if (auto effects = listed<devio::IFeature8070ColorLEDEffects>(device, list, 0x8070)) {
    for (const auto& zone : effects->zones()) {
      std::fprintf(out, "  lighting zone %d at location 0x%04x: %zu effect%s\n", zone.zone,
                   zone.location, zone.effects.size(), zone.effects.size() == 1 ? "" : "s");
    }
  }
}

}  // namespace

bool describe(devio::IDevice& device, bool details, std::FILE* out) {
  std::string version = "?";
  if (auto info = devio::feature_as<devio::IFeature0003FirmwareInfo>(
          device, devio::IFeature0003FirmwareInfo::kId)) {
    // The version is reset to "?" in case the failed call left partial text. If the feature is
    // absent, the initial "?" stands.
    if (!info->GetFwFormattedVersion(&version)) version = "?";
  }
  std::fprintf(out, "%s  product 0x%04x  firmware %s\n", device.name().c_str(), device.pid(),
               version.c_str());
  std::fprintf(out, "  path %s\n", device.path().c_str());
  const std::vector<std::shared_ptr<devio::Feature>> list = device.features();
  // An empty list is taken as a failed read. The reason is whatever the library's error record
  // holds, and no table or details are printed.
  if (list.empty()) {
    std::fprintf(out, "  features could not be read (%s)\n",
                 devio::error_code_name(devio::error_record().err));
    return false;
  }
  std::fprintf(out, "  index  feature  version  flags  name\n");
  for (const auto& f : list) {
    const std::string_view known = devio::feature_name(f->id());
    // Ids without a library name still get a row, so nothing listed is hidden.
    const std::string name = known.empty() ? "(unknown to this library)" : std::string(known);
    std::fprintf(out, "  %5d  0x%04X   %7d  %-5s  %s\n", f->index(), f->id(), f->version(),
                 flags_of(*f).c_str(), name.c_str());
  }
  // Details come after the table and only when the table could be printed.
  if (details) print_details(device, list, out);
  return true;
}

}  // namespace device_info
