// The pairing filter's memory of paired Bluetooth devices across runs: "paired.xml" in the
// persistent data directory, one `device` element per device under a `devices` root.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devio {

struct PairedCacheEntry {
  std::string path;
  std::string pid;  // upper-case hexadecimal, no prefix, no leading zeros
  std::string name;
  std::string radio;
  std::string interface;  // "bluetooth", "blepp" or "bleqorp"
};

// One element as read: an attribute that is not there stays empty.
struct PairedCacheElement {
  std::optional<std::string> path, pid, name, radio, interface;
};

// The `device` elements of the file in order. A file that is missing, unreadable, too large
// to be ours or not the expected XML reads as having none: it is rebuilt at the next write.
std::vector<PairedCacheElement> read_paired_cache(const std::string& file);

// Replaces the file as a whole (a temporary file beside it, then renamed over it), so that
// a reader never sees half of it. False when it could not be written.
bool write_paired_cache(const std::string& file, const std::vector<PairedCacheEntry>& entries);

// The document itself, as written.
std::string paired_cache_text(const std::vector<PairedCacheEntry>& entries);

}  // namespace devio
