// Files embedded into the executable at build time (see arvex_embed_resource in
// cmake/), looked up by type and integer id: on Windows the executable's own resources,
// besides what was registered here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::resources {

// The bytes of the resource, valid for the life of the process; std::nullopt when the
// executable carries no such resource.
std::optional<std::span<const uint8_t>> find(std::string_view type, int id);

// Used by the generated registration code.
struct Entry {
  const char* type;
  int id;
  const uint8_t* begin;
  const uint8_t* end;
};
void registerEntry(const Entry& entry);

}  // namespace platform::resources
