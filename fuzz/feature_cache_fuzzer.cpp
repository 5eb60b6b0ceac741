// Feature cache files lie in the user's data folder, where anything may have been written
// to them. Whatever the reader takes is within its bounds, and written back it reads the
// same again; the file's name never carries anything of the path it is made from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "devio/feature_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name =
      devio::feature_cache_file_name(in.ConsumeIntegral<uint16_t>(), in.ConsumeRandomLengthString(64));
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!hex && c != '_' && c != '.' && c != 'x' && c != 'm' && c != 'l') std::abort();
  }
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) std::abort();

  const std::string text = in.ConsumeRemainingBytesAsString();
  const auto parsed = devio::parse_feature_cache(text);
  if (!parsed) return 0;
  if (parsed->fw.empty() || parsed->fw.size() > devio::kMaxFeatureCacheText) std::abort();
  if (parsed->path.size() > devio::kMaxFeatureCacheText) std::abort();
  if (parsed->commands.size() > devio::kMaxFeatureCacheEntries) std::abort();
  for (const auto& [key, answer] : parsed->commands) {
    if (key.empty() || key.size() > devio::kMaxFeatureCacheReport) std::abort();
    if (answer.empty() || answer.size() > devio::kMaxFeatureCacheReport) std::abort();
  }
  const auto written = devio::format_feature_cache(*parsed);
  if (!written) std::abort();  // what was read can be written
  const auto reread = devio::parse_feature_cache(*written);
  if (!reread || reread->fw != parsed->fw || reread->path != parsed->path ||
      reread->commands != parsed->commands) {
    std::abort();
  }
  return 0;
}
