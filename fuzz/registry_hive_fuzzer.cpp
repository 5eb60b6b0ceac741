// Hive files are text anyone with the user's rights can edit. Whatever the reader accepts,
// the writer must write back so that it reads the same again: otherwise the next value
// written would silently change or drop what the user had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/src/registry_model.h"

namespace {

using namespace platform::registry;

bool sameData(const detail::HiveData& a, const detail::HiveData& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const auto& x = a.sections[i];
    const auto& y = b.sections[i];
    if (x.path != y.path || x.values.size() != y.values.size()) return false;
    for (size_t j = 0; j < x.values.size(); ++j) {
      if (x.values[j].name != y.values[j].name || x.values[j].type != y.values[j].type ||
          x.values[j].data != y.values[j].data) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    detail::HiveData parsed;
    detail::ParseError error;
    if (!detail::parseHive(text, hive, parsed, error)) {
      if (error.line < 1) std::abort();  // a refusal always names its line
      continue;
    }
    const std::string written = detail::formatHive(parsed, hive);
    detail::HiveData reread;
    if (!detail::parseHive(written, hive, reread, error)) std::abort();
    if (!sameData(parsed, reread)) std::abort();
    if (detail::formatHive(reread, hive) != written) std::abort();
  }
  return 0;
}
