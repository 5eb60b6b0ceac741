/*
 * Builds the package's derived strings once, on first use: the registry key path carrying the
 * build number, and the placeholder table. ApplyPlaceholders runs that table over a text in table
 * order.
 */
#include "app/package_identity.h"

#include <cstdio>

namespace app {

const std::string& RegistryKeyPath() {
  // The lambda runs once to initialise the static; with kRegistryBuildNumber 21 the path ends in
  // "v21".
  static const std::string path = [] {
    char number[16];
    std::snprintf(number, sizeof number, "%d", kRegistryBuildNumber);
    return std::string("Software\\Kestova\\Arvex Firmware Update v") + number;
  }();
  return path;
}

const std::vector<std::pair<std::string, std::string>>& PlaceholderTable() {
  // Assembled from pieces so that the table itself never matches a placeholder in a text.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {std::string("%%") + "DFU_PRODUCT_NAME" + "%%", kProductName},
      {std::string("%%") + "DFU_PACKAGE_VERSION" + "%%", kPackageVersion},
  };
  return table;
}

std::string ApplyPlaceholders(std::string text) {
  for (const auto& [placeholder, value] : PlaceholderTable()) {
    size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
      text.replace(pos, placeholder.size(), value);
      // The search resumes after the inserted value, so a value that contains its own placeholder
      // is not expanded again and the loop ends.
      pos += value.size();
    }
  }
  return text;
}

}  // namespace app
