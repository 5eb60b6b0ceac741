// Firmware metafiles: the package descriptions of the firmware folder. A metafile is an
// INI text, normally enciphered (Blowfish-CBC in an envelope with a marker, the text's
// length and a chain check), named after the package it describes: "RQR_39_02_0034.ini".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blowfish_cbc.h"

namespace engine {

// ---- Names ----

struct MetafileName {
  std::string prefix;  // the first three characters of the first part
  uint8_t number = 0;
  uint8_t release = 0;
  uint16_t build = 0;
};

// Splits the file name at underscores: prefix, then number, release and build in
// hexadecimal, each read up to its first non-hexadecimal character (so the extension after
// the build is ignored). std::nullopt for fewer than four parts, a prefix shorter than
// three characters, a part without a digit or a value too large for its field.
std::optional<MetafileName> parseMetafileName(std::string_view fileName);

// ---- Envelope ----

inline constexpr size_t kMetafileMarkerSize = 128;  // 63 UTF-16 characters and a NUL
inline constexpr size_t kMetafileMarkerLength = 63;
inline constexpr size_t kMetafileHeaderSize = kMetafileMarkerSize + 4;
inline constexpr size_t kMetafileChainCheckSize = 8;
inline constexpr size_t kMetafileKeyBytes = 45;  // of the pass phrase in UTF-16LE

// Registry values (machine hive, the engine's key) that set the envelope; each one that is
// missing keeps its default. The packaging tool reads the same ones.
inline constexpr char kPassPhraseValue[] = "MetafilePassPhrase";  // string
inline constexpr char kVectorValue[] = "MetafileVector";          // binary, 8 bytes
inline constexpr char kMarkerValue[] = "MetafileMarker";          // string, at most 63 chars

struct MetafileKeys {
  std::u16string passPhrase;
  BlowfishCbc::Block vector{};
  std::u16string marker;

  // The values metafiles are enciphered with unless the settings say otherwise.
  static MetafileKeys defaults();
  // The defaults overridden by the settings that are present and usable; one that is
  // present but unusable (a vector not 8 bytes long, a marker longer than 63 characters)
  // is logged and its default kept.
  static MetafileKeys fromSettings();

  // The Blowfish key: the first 45 bytes of the pass phrase in UTF-16LE (all of them when
  // the phrase is shorter).
  std::vector<uint8_t> key() const;
  // The marker as the file's first 128 bytes hold it: UTF-16LE, NUL-filled.
  std::array<uint8_t, kMetafileMarkerSize> markerBytes() const;
};

struct MetafileText {
  std::string text;  // the INI text
  bool enciphered = false;
};

// The INI text of a metafile's bytes. Bytes that do not start with the marker are taken as
// plain text (with the warning of the log). An enciphered file must be exactly as long as
// its header says; its chain check must match. Failures are logged and give std::nullopt.
std::optional<MetafileText> decipherMetafile(std::span<const uint8_t> file,
                                             const MetafileKeys& keys);

// The enciphered form of an INI text; std::nullopt when the keys are unusable (logged).
std::optional<std::vector<uint8_t>> encipherMetafile(std::span<const uint8_t> text,
                                                     const MetafileKeys& keys);

// ---- INI text ----

// An INI text read as the platform's profile functions read one: sections and keys match
// without regard to case, the first of several wins, values are trimmed and lose one pair
// of enclosing quotes, and are cut to 255 characters; lines starting with ';' are comments.
// UTF-8 (with or without its byte-order mark) or UTF-16LE with its byte-order mark.
class IniText {
 public:
  explicit IniText(std::string_view text);

  bool hasSection(std::string_view section) const;
  // std::nullopt when the section or the key is missing.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Section* find(std::string_view section) const;
  std::vector<Section> sections_;
};

// Numbers of an INI value, read as the C library's strtoul reads them: leading blanks, an
// optional '+' (and "0x" for hexadecimal), digits up to the first other character. Nothing
// readable gives 0; a value past 64 bits saturates.
uint64_t iniHex(std::string_view value);
uint64_t iniDecimal(std::string_view value);

}  // namespace engine
