// The fixed identity of the firmware package this tool installs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace app {

inline constexpr char kProductName[] = "Arvex Tessaro";
inline constexpr char kPackageVersion[] = "1.3.21";
inline constexpr int kRegistryBuildNumber = 21;

// "Software\Kestova\Arvex Firmware Update v21" under the current user: scratch storage
// for the profile backup and the companion software path while an update runs.
const std::string& RegistryKeyPath();

// (placeholder, value) pairs, applied in this order to every dialog text.
const std::vector<std::pair<std::string, std::string>>& PlaceholderTable();

// Replaces every placeholder of the table by its value.
std::string ApplyPlaceholders(std::string text);

}  // namespace app
