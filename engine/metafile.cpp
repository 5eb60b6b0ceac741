/*
 * Handles package metafiles: their file names, the keys of their enciphered form, the enciphered
 * envelope and the INI text inside. The envelope is the marker in UTF-16LE, a little-endian 32-bit
 * plain-text length, Blowfish-CBC cipher text padded to whole blocks, and a chain check.
 * decipherMetafile() and encipherMetafile() check and build that layout with MetafileKeys, which
 * start from built-in defaults that machine settings can override. IniText parses the resulting
 * text into sections looked up without regard to case, and iniHex() and iniDecimal() read its
 * values as numbers.
 */
#include "engine/metafile.h"

#include <algorithm>
#include <limits>

#include "engine/engine_log.h"
#include "engine/text.h"
#include "platform/registry.h"

namespace engine {
namespace {

// Built-in key material, used by defaults() and kept by fromSettings() for any setting that is
// missing or refused.
constexpr char kDefaultPassPhrase[] = "Kestova Tessel DFU metafile pass phrase v2.10";
constexpr char kDefaultMarker[] = "Tessel firmware package description, enciphered by Kestova tool";
constexpr BlowfishCbc::Block kDefaultVector = {0x7E, 0x53, 0x1A, 0xC4, 0x92, 0x0B, 0x6D, 0xF5};

static_assert(sizeof(kDefaultPassPhrase) - 1 == 45);
static_assert(sizeof(kDefaultMarker) - 1 == kMetafileMarkerLength);

// Values are cut to this many characters, counted as UTF-8 characters, not bytes.
constexpr size_t kMaxIniValue = 255;

// A digit counts only below the base: 'a' gives 10 in base 16 and -1 in base 10.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Digits from the start of `text` (after the optional prefix handling of the callers);
// std::nullopt when there is none.
std::optional<uint64_t> leadingNumber(std::string_view text, int base) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    const int d = digitValue(c, base);
    // Reading stops at the first non-digit, so '1Fz' in base 16 gives 0x1F.
    if (d < 0) break;
    ++digits;
    // value * base + d would exceed the maximum exactly when value is above (max - d) / base, so
    // the number saturates there instead of wrapping.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * base + d;
    }
  }
  if (digits == 0) return std::nullopt;
  return value;
}

uint64_t iniNumber(std::string_view value, int base) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  // One '+' is allowed; a '-' leaves no digits, so negative text reads as 0.
  if (i < value.size() && value[i] == '+') ++i;
  value.remove_prefix(i);
  // The prefix is dropped only before a hex digit: '0x' alone reads its '0' and gives 0, and
  // '0x1G' gives 1.
  if (base == 16 && value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
      digitValue(value[2], 16) >= 0) {
    value.remove_prefix(2);
  }
  return leadingNumber(value, base).value_or(0);
}

// Folds ASCII letters only.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Also strips CR, which removes the CR of CR LF lines in IniText.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// At most `count` characters of UTF-8 text, never cutting one in two.
std::string_view firstCharacters(std::string_view text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    // Counts lead bytes and cuts just before the lead byte of character count + 1. Example: count
    // 2 and 'aéb' (bytes 61 C3 A9 62) cut at index 3, giving 'aé'.
    if (!continuation && characters++ == count) return text.substr(0, i);
  }
  return text;
}

void putLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLe32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// The chain check as the file stores it: the Blowfish encryption of the last cipher block
// (the vector when there is none), its two big-endian block words written as little-endian
// integers like every other integer of the envelope.
std::array<uint8_t, kMetafileChainCheckSize> chainCheck(const BlowfishCbc& cipher,
                                                        const BlowfishCbc::Block& last) {
  // Stored order: encrypted bytes b0..b7 become b3 b2 b1 b0 b7 b6 b5 b4.
  const BlowfishCbc::Block block = cipher.encryptBlock(last);
  std::array<uint8_t, kMetafileChainCheckSize> stored{};
  for (int word = 0; word < 2; ++word) {
    const uint8_t* w = block.data() + 4 * word;
    putLe32(stored.data() + 4 * word,
            uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3]);
  }
  return stored;
}

// Cipher text is whole blocks, so its last 8 bytes are one block; an empty plain text is checked
// against the vector.
BlowfishCbc::Block lastBlock(std::span<const uint8_t> cipherText, const BlowfishCbc::Block& iv) {
  if (cipherText.empty()) return iv;
  BlowfishCbc::Block block;
  std::copy(cipherText.end() - kBlowfishBlockSize, cipherText.end(), block.begin());
  return block;
}

std::unique_ptr<BlowfishCbc> makeCipher(const MetafileKeys& keys) {
  auto cipher = BlowfishCbc::create(keys.key());
  // A null cipher means the key length was refused, and each caller then gives up.
  if (cipher == nullptr) Log(kLogError, "%s", kBlowfishBadKeyLength);
  return cipher;
}

}  // namespace

// ---- Names ----

std::optional<MetafileName> parseMetafileName(std::string_view fileName) {
  // Splits on '_' into at most four parts; the fourth ends at the next '_', and each number is
  // read up to its first non-hex character. Example: 'ABCD_1_2_0042.ini' gives prefix 'ABC',
  // number 1, release 2 and build 0x42.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    const size_t end = fileName.find('_', start);
    parts.push_back(fileName.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 4 || parts[0].size() < 3) return std::nullopt;
  const auto number = leadingNumber(parts[1], 16);
  const auto release = leadingNumber(parts[2], 16);
  const auto build = leadingNumber(parts[3], 16);
  // Saturated values fail these range checks too, so a name with a huge number is refused.
  if (!number || !release || !build || *number > 0xFF || *release > 0xFF || *build > 0xFFFF) {
    return std::nullopt;
  }
  return MetafileName{std::string(parts[0].substr(0, 3)), static_cast<uint8_t>(*number),
                      static_cast<uint8_t>(*release), static_cast<uint16_t>(*build)};
}

// ---- Envelope ----

MetafileKeys MetafileKeys::defaults() {
  return MetafileKeys{toUtf16(kDefaultPassPhrase), kDefaultVector, toUtf16(kDefaultMarker)};
}

MetafileKeys MetafileKeys::fromSettings() {
  // Each setting overrides its own default; when the key cannot be opened, all defaults stay.
  MetafileKeys keys = defaults();
  using platform::registry::Hive;
  using platform::registry::Key;
  Key key;
  if (Key::open(Hive::LocalMachine, kEngineRegistryKey, key) != platform::registry::kSuccess) {
    return keys;
  }
  std::string text;
  if (key.readString(kPassPhraseValue, text) == platform::registry::kSuccess) {
    keys.passPhrase = toUtf16(text);
  }
  if (key.readString(kMarkerValue, text) == platform::registry::kSuccess) {
    std::u16string marker = toUtf16(text);
    // markerBytes() would cut a longer marker, so it is refused here.
    if (marker.size() <= kMetafileMarkerLength) {
      keys.marker = std::move(marker);
    } else {
      Log(kLogWarning, "%s holds more than %zu characters; the default marker stays in use",
          kMarkerValue, kMetafileMarkerLength);
    }
  }
  std::vector<uint8_t> vector;
  if (key.readBinary(kVectorValue, vector) == platform::registry::kSuccess) {
    if (vector.size() == keys.vector.size()) {
      std::copy(vector.begin(), vector.end(), keys.vector.begin());
    } else {
      Log(kLogWarning, "%s is not 8 bytes long; the default vector stays in use", kVectorValue);
    }
  }
  return keys;
}

// The pass phrase as UTF-16LE bytes ('Ab' gives 41 00 62 00), cut to kMetafileKeyBytes. A length
// the cipher refuses shows up only in makeCipher().
std::vector<uint8_t> MetafileKeys::key() const {
  std::vector<uint8_t> bytes;
  for (char16_t c : passPhrase) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (bytes.size() > kMetafileKeyBytes) bytes.resize(kMetafileKeyBytes);
  return bytes;
}

std::array<uint8_t, kMetafileMarkerSize> MetafileKeys::markerBytes() const {
  // Zero-filled, so a marker shorter than the field leaves zero bytes that a file must hold as
  // well.
  std::array<uint8_t, kMetafileMarkerSize> bytes{};
  for (size_t i = 0; i < marker.size() && i < kMetafileMarkerLength; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(marker[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(marker[i] >> 8);
  }
  return bytes;
}

std::optional<MetafileText> decipherMetafile(std::span<const uint8_t> file,
                                             const MetafileKeys& keys) {
  const auto marker = keys.markerBytes();
  // A file without the marker is returned as clear text, flagged as not enciphered.
  if (file.size() < marker.size() || !std::equal(marker.begin(), marker.end(), file.begin())) {
    Log(kLogWarning, ":: WARNING :: Encryption String not found, reading in clear");
    return MetafileText{std::string(file.begin(), file.end()), false};
  }
  // 64-bit arithmetic: a length near 4 GB rounds up without wrapping, and no file is that
  // long, so it is refused here.
  const uint64_t length =
      file.size() >= kMetafileHeaderSize ? getLe32(&file[kMetafileMarkerSize]) : 0;
  // The length is read only from a whole header. Example: a length of 13 rounds to 16, so the file
  // must be the header, 16 bytes and the chain check.
  const uint64_t rounded =
      (length + kBlowfishBlockSize - 1) / kBlowfishBlockSize * kBlowfishBlockSize;
  if (file.size() < kMetafileHeaderSize ||
      file.size() != kMetafileHeaderSize + rounded + kMetafileChainCheckSize) {
    Log(kLogWarning, "Buffering error for the Blowfish algorithm");
    return std::nullopt;
  }
  auto cipher = makeCipher(keys);
  if (cipher == nullptr) return std::nullopt;

  const std::span<const uint8_t> cipherText = file.subspan(kMetafileHeaderSize, rounded);
  const auto expected = chainCheck(*cipher, lastBlock(cipherText, keys.vector));
  // The check is compared before anything is deciphered; a file whose check does not match under
  // these keys gives no text.
  if (!std::equal(expected.begin(), expected.end(), file.end() - kMetafileChainCheckSize)) {
    Log(kLogWarning, "Decryption failed. Chain checks failed");
    return std::nullopt;
  }
  std::vector<uint8_t> plain(cipherText.begin(), cipherText.end());
  cipher->decrypt(keys.vector, plain);
  // The padding after `length` bytes is dropped.
  return MetafileText{std::string(plain.begin(), plain.begin() + length), true};
}

std::optional<std::vector<uint8_t>> encipherMetafile(std::span<const uint8_t> text,
                                                     const MetafileKeys& keys) {
  // Keeps the length and its rounding inside the 32-bit length field.
  if (text.size() > std::numeric_limits<uint32_t>::max() - kBlowfishBlockSize) {
    Log(kLogError, "%s", kBlowfishBadBufferSize);
    return std::nullopt;
  }
  auto cipher = makeCipher(keys);
  if (cipher == nullptr) return std::nullopt;
  const size_t rounded =
      (text.size() + kBlowfishBlockSize - 1) / kBlowfishBlockSize * kBlowfishBlockSize;
  // Zero-filled, so the padding of the last block is zero bytes.
  std::vector<uint8_t> file(kMetafileHeaderSize + rounded + kMetafileChainCheckSize, 0);
  const auto marker = keys.markerBytes();
  std::copy(marker.begin(), marker.end(), file.begin());
  putLe32(&file[kMetafileMarkerSize], static_cast<uint32_t>(text.size()));
  const std::span<uint8_t> cipherText(file.data() + kMetafileHeaderSize, rounded);
  std::copy(text.begin(), text.end(), cipherText.begin());
  cipher->encrypt(keys.vector, cipherText);
  // Computed over the last block after encryption, the same block decipherMetafile() checks.
  const auto check = chainCheck(*cipher, lastBlock(cipherText, keys.vector));
  std::copy(check.begin(), check.end(), file.end() - kMetafileChainCheckSize);
  return file;
}

// ---- INI text ----

IniText::IniText(std::string_view text) {
  std::string converted;
  // A UTF-16LE byte-order mark turns the rest into UTF-8, dropping an odd last byte; a UTF-8 mark
  // is skipped.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                           static_cast<unsigned char>(text[i + 1]) << 8));
    }
    converted = toUtf8(std::u16string_view(wide));
    text = converted;
  } else if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }

  Section* current = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank lines and ';' comment lines are skipped.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without ']' takes the rest of the line as its name.
      const std::string_view name =
          trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
      // A repeated name makes a second section, and find() returns the first, so the later one's
      // entries are never looked up.
      sections_.push_back(Section{std::string(name), {}});
      current = &sections_.back();
      continue;
    }
    const size_t equals = line.find('=');
    // Entries before any header or without '=' are dropped.
    if (current == nullptr || equals == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(equals + 1));
    // One pair of matching quotes around a value is removed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    current->entries.push_back(Entry{std::string(trim(line.substr(0, equals))),
                                     std::string(firstCharacters(value, kMaxIniValue))});
  }
}

const IniText::Section* IniText::find(std::string_view section) const {
  for (const Section& s : sections_) {
    if (equalsNoCase(s.name, section)) return &s;
  }
  return nullptr;
}

bool IniText::hasSection(std::string_view section) const {
  return find(section) != nullptr;
}

std::optional<std::string> IniText::value(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (s == nullptr) return std::nullopt;
  for (const Entry& e : s->entries) {
    // The first matching key wins over later duplicates.
    if (equalsNoCase(e.key, key)) return e.value;
  }
  return std::nullopt;
}

// Text that is no number gives 0, the same as a written 0.
uint64_t iniHex(std::string_view value) {
  return iniNumber(value, 16);
}
uint64_t iniDecimal(std::string_view value) {
  return iniNumber(value, 10);
}

}  // namespace engine
