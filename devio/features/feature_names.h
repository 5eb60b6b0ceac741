// The names of the features the library knows, for people reading a device's list.
#pragma once

#include <string_view>

namespace devio {

// The descriptive part of the feature's class name ("DualPlatform" for 0x4530,
// "FirmwareInfo" for 0x0003); empty for a feature the library has no class for.
std::string_view feature_name(int id);

}  // namespace devio
