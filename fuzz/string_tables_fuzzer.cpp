// The string tables are text files of the source tree that translators edit; the locale
// name comes from the environment. Neither may make the lookup misbehave.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "app/package_identity.h"
#include "app/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const app::LangId lang = app::LanguageFromLocaleName(in.ConsumeRandomLengthString(32));
  if (lang < 0) std::abort();
  const app::StringTable table = app::ParseStringTable(in.ConsumeRemainingBytesAsString());
  for (const auto& [id, text] : table) {
    if (id < 0) std::abort();
    (void)app::ApplyPlaceholders(text);
  }
  return 0;
}
