#include "platform/resources.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "platform/src/win32/wide.h"
#endif

namespace platform::resources {
namespace {

#ifdef _WIN32
// The executable's own resources (arvex_embed_resource makes them with the resource
// compiler). The system compares type names without regard to case and keeps them in
// capitals, and the build only embeds such names, so only such a name is looked up: the
// lookup stays exact, as on Linux.
std::optional<std::span<const uint8_t>> findInExecutable(std::string_view type, int id) {
  if (type.empty() || id < 1 || id > 0xFFFF || !(type[0] >= 'A' && type[0] <= 'Z')) {
    return std::nullopt;
  }
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(id), win32::toWide(type).c_str());
  if (info == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(self, info);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(self, info);
  if (bytes == nullptr) {
    // An empty resource may have no bytes to point at: give it a valid empty span.
    if (size != 0) return std::nullopt;
    static const uint8_t kNothing = 0;
    return std::span<const uint8_t>(&kNothing, 0);
  }
  // Mapped with the executable: valid for the life of the process.
  return std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size);
}
#endif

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
  if (it == t.entries.end()) {
#ifdef _WIN32
    return findInExecutable(type, id);
#else
    return std::nullopt;
#endif
  }
  return it->second;
}

}  // namespace platform::resources
