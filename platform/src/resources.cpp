#include "platform/resources.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform::resources {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::pair<std::string, int>, std::span<const uint8_t>, std::less<>> entries;
};

// Registration runs from other translation units' static initialisers, so the table
// must come into being on first use rather than with this file's own statics.
Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

void registerEntry(const Entry& entry) {
  if (entry.type == nullptr || entry.begin == nullptr || entry.end < entry.begin) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries[{std::string(entry.type), entry.id}] =
      std::span<const uint8_t>(entry.begin, static_cast<size_t>(entry.end - entry.begin));
}

std::optional<std::span<const uint8_t>> find(std::string_view type, int id) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(std::pair<std::string, int>(std::string(type), id));
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::resources
