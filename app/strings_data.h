// The string tables compiled into the tool (generated from resources/strings/).
#pragma once

#include <cstddef>

namespace app::strings_data {

struct TableSource {
  int lang;          // Windows language id
  const char* text;  // UTF-8, "id<TAB>text" lines
};

extern const TableSource kTables[];
extern const size_t kTableCount;

}  // namespace app::strings_data
