// "paired.xml" lies in the user's data folder, where anything may have been written to it.
// Whatever the reader takes from the file, written back it reads the same again.
#include <cstdlib>
#include <fstream>
#include <string>

#include "devio/paired_cache.h"
#include "fuzz/support/sandbox.h"

namespace {

std::string g_file;
std::string g_copy;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string folder = arvex_fuzz::sandboxFolder("paired");
  g_file = folder + "/paired.xml";
  g_copy = folder + "/copy.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(g_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto elements = devio::read_paired_cache(g_file);

  // Elements with every attribute, as the filter keeps them, go back to a file of their own.
  std::vector<devio::PairedCacheEntry> entries;
  for (const auto& e : elements) {
    if (!e.path || !e.pid || !e.name || !e.radio || !e.interface) continue;
    // A character reference to 0 reads as a zero byte, which no file text can carry.
    bool zero = false;
    for (const auto* s : {&*e.path, &*e.pid, &*e.name, &*e.radio, &*e.interface}) {
      zero = zero || s->find('\0') != std::string::npos;
    }
    if (!zero) entries.push_back({*e.path, *e.pid, *e.name, *e.radio, *e.interface});
  }
  // The text write_paired_cache puts in the file (without its fsync, which would make the
  // target a disk benchmark).
  std::ofstream(g_copy, std::ios::binary | std::ios::trunc) << devio::paired_cache_text(entries);
  const auto reread = devio::read_paired_cache(g_copy);
  if (reread.size() != entries.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& r = reread[i];
    if (r.path != e.path || r.pid != e.pid || r.name != e.name || r.radio != e.radio ||
        r.interface != e.interface) {
      std::abort();
    }
  }
  return 0;
}
