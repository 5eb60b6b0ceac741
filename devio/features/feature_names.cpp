/*
 * Maps a feature id to a readable name: the catalogue's entry first, otherwise a fixed list.
 */
#include "devio/features/feature_names.h"

#include "devio/features/catalogue.h"

namespace devio {

std::string_view feature_name(int id) {
  // A feature the catalogue knows takes its name from there, so the switch below only covers ids
  // absent from it; 0x00C0 to 0x00C2 all give "DFUControl".
  if (const catalogue::FeatureSpec* spec = catalogue::find(id)) return spec->descriptive_name();
  switch (id) {
    case 0x0000:
      return "Root";
    case 0x0001:
      return "FeatureSet";
    case 0x0003:
      return "FirmwareInfo";
    case 0x0005:
      return "DeviceNameType";
    case 0x0020:
      return "ConfigChange";
    case 0x00C0:
    case 0x00C1:
    case 0x00C2:
      return "DFUControl";
    case 0x00D0:
      return "DFU";
    case 0x1300:
      return "LEDControl";
    case 0x8100:
      return "OnboardProfiles";
    // An unknown id yields an empty view.
    default:
      return {};
  }
}

}  // namespace devio
