// The feature cache file: one small XML file per physical device in the persistent data
// directory, holding the answers to the device's read-only feature commands for one
// firmware, so that the next run loads the device's features without talking to it.
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <cache fw="0MPM0302001964A5B7C0DE" path="...">
//     <command cmd="10FF001A00010000" rsp="10FF001A01000000..."/>
//   </cache>
//
// cmd and rsp are the cache's key and answer, two upper-case hexadecimal digits per byte,
// both with the software id nibble of byte 3 set to 0xA.
//
// The file comes from disk and is never trusted: parsing takes any text, throws nothing,
// and accepts only a file that is well formed and plausible in every value; anything else
// is no cache at all. Writing replaces the whole file at once or leaves the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devio/byte.h"

namespace devio {

struct FeatureCacheFile {
  std::string fw;    // the firmware identity the answers belong to
  std::string path;  // the transport path of the device that wrote it
  // Key and answer, in file order.
  std::vector<std::pair<std::vector<Byte>, std::vector<Byte>>> commands;
};

// Bounds of a plausible file: far above what a device with every feature of the catalogue
// caches, far below what could hurt.
inline constexpr size_t kMaxFeatureCacheFileBytes = 256 * 1024;
inline constexpr size_t kMaxFeatureCacheEntries = 4096;
inline constexpr size_t kMaxFeatureCacheReport = 64;  // bytes of one key or answer
inline constexpr size_t kMaxFeatureCacheText = 512;   // characters of fw or path

// 32-bit FNV-1a over the bytes of a transport path.
uint32_t feature_cache_path_hash(std::string_view path);

// The file's name in the data directory: product id and path hash in upper-case
// hexadecimal without leading zeros, "A7E0_1B2C3D4E.xml". Made of hexadecimal digits only,
// so no device identity can put a separator or ".." into it.
std::string feature_cache_file_name(uint16_t product_id, std::string_view path);

// The file's contents, or nothing when the text is not a cache file this library would
// have written: not well-formed XML, no `cache` element, an empty or unprintable fw,
// a `command` without both attributes, values that are not hexadecimal byte strings of
// plausible length, keys that are not cacheable commands, answers whose header does not
// repeat their key's, too many entries, too deep nesting or too long a text.
std::optional<FeatureCacheFile> parse_feature_cache(std::string_view text);

// The file's text; nothing when fw or path hold characters the file cannot carry.
std::optional<std::string> format_feature_cache(const FeatureCacheFile& contents);

// Writes `text` to `file` whole or not at all: into a new file beside it, flushed to
// disk, then renamed over it. Creates the directory when it is missing.
bool write_file_atomically(const std::string& file, const std::string& text);

}  // namespace devio
