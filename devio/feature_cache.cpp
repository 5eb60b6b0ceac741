/*
 * Reads and writes the feature cache XML file, named after a product id and an FNV-1a hash of the
 * transport path. Parsing first checks the size, rejects zero bytes and limits nesting depth, and
 * only then hands a zero-terminated copy to rapidxml. Each command's key and answer is decoded
 * from hexadecimal and checked for plausibility. Formatting builds the same shape of document from
 * a FeatureCacheFile. Any failing check or exception yields std::nullopt.
 */
#include "devio/feature_cache.h"

#include <cstdio>
#include <iterator>

#include "devio/rapidxml.h"
#include "devio/xml_nesting.h"
#include "platform/file.h"

namespace devio {
namespace {

// The 32-bit FNV-1a offset basis and prime.
constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

// A file this library writes nests two elements deep; rapidxml descends recursively, so a
// hostile file must not get to nest deeper than a little more than that.
constexpr int kMaxNesting = 8;

constexpr size_t kMinKeyLength = 4;     // a command's header
constexpr size_t kMinAnswerLength = 7;  // a whole short report
constexpr Byte kCacheSwid = 0x0A;
constexpr Byte kFirstRegisterSubId = 0x80;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Example: "0A1f" gives {0x0A, 0x1F}. Lower-case digits are accepted even though encode_hex writes
// upper case. An odd length, a length outside [min_bytes, kMaxFeatureCacheReport] or any non-hex
// digit rejects the text.
std::optional<std::vector<Byte>> decode_hex(std::string_view text, size_t min_bytes) {
  if (text.size() % 2 != 0) return std::nullopt;
  const size_t n = text.size() / 2;
  if (n < min_bytes || n > kMaxFeatureCacheReport) return std::nullopt;
  std::vector<Byte> bytes(n);
  for (size_t i = 0; i < n; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<Byte>(hi << 4 | lo);
  }
  return bytes;
}

std::string encode_hex(const std::vector<Byte>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (Byte b : bytes) {
    // The high nibble comes first, so 0x1F becomes "1F".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Text an attribute can carry through a write and a read unchanged.
bool printable(std::string_view text) {
  // Only control characters are refused; bytes of 0x80 and above pass.
  if (text.size() > kMaxFeatureCacheText) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A key the cache could hold, with an answer that answers it.
bool plausible_entry(const std::vector<Byte>& key, const std::vector<Byte>& answer) {
  // Indexing is in range because decode_hex already required at least kMinKeyLength key bytes and
  // kMinAnswerLength answer bytes.
  if (key[2] >= kFirstRegisterSubId) return false;  // register accesses are never cached
  if ((key[3] & 0x0F) != kCacheSwid) return false;
  // The answer must repeat key bytes 1 to 3; byte 0 is not compared.
  return answer[1] == key[1] && answer[2] == key[2] && answer[3] == key[3];
}

// Returns an empty string when the attribute is absent, so callers that must tell absent from
// empty pass `present`.
std::string attribute(rapidxml::xml_node<>* node, const char* name, bool* present) {
  rapidxml::xml_attribute<>* a = node->first_attribute(name);
  if (present) *present = a != nullptr;
  return a ? std::string(a->value(), a->value_size()) : std::string();
}

}  // namespace

uint32_t feature_cache_path_hash(std::string_view path) {
  uint32_t hash = kFnvOffsetBasis;
  for (char c : path) {
    // FNV-1a order: xor the byte in first, then multiply.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string feature_cache_file_name(uint16_t product_id, std::string_view path) {
  char name[32];
  // The longest result, "FFFF_FFFFFFFF.xml", is 17 characters, well within the 32-byte buffer.
  std::snprintf(name, sizeof name, "%X_%X.xml", static_cast<unsigned>(product_id),
                static_cast<unsigned>(feature_cache_path_hash(path)));
  return name;
}

std::optional<FeatureCacheFile> parse_feature_cache(std::string_view text) {
  if (text.size() > kMaxFeatureCacheFileBytes) return std::nullopt;
  // The parser stops at a zero byte, which would hide a cut-off file.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // This runs before rapidxml, whose descent is recursive, sees the text.
  if (!xml_nesting_within(text, kMaxNesting)) return std::nullopt;
  try {
    // rapidxml parses in place and needs a terminating zero, so it gets a writable, terminated
    // copy.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<> document;
    document.parse<rapidxml::parse_validate_closing_tags>(buffer.data());
    // Only the first top-level `cache` element is read.
    rapidxml::xml_node<>* root = document.first_node("cache");
    if (root == nullptr) return std::nullopt;

    FeatureCacheFile contents;
    contents.fw = attribute(root, "fw", nullptr);
    contents.path = attribute(root, "path", nullptr);
    // fw must be non-empty, while path may be empty.
    if (contents.fw.empty() || !printable(contents.fw) || !printable(contents.path)) {
      return std::nullopt;
    }
    for (rapidxml::xml_node<>* node = root->first_node("command"); node != nullptr;
         node = node->next_sibling("command")) {
      // One entry too many rejects the whole file rather than truncating it.
      if (contents.commands.size() == kMaxFeatureCacheEntries) return std::nullopt;
      bool has_cmd = false, has_rsp = false;
      const std::string cmd = attribute(node, "cmd", &has_cmd);
      const std::string rsp = attribute(node, "rsp", &has_rsp);
      if (!has_cmd || !has_rsp) return std::nullopt;
      auto key = decode_hex(cmd, kMinKeyLength);
      auto answer = decode_hex(rsp, kMinAnswerLength);
      if (!key || !answer || !plausible_entry(*key, *answer)) return std::nullopt;
      contents.commands.emplace_back(std::move(*key), std::move(*answer));
    }
    return contents;
  } catch (...) {
    // rapidxml reports a malformed text by throwing; the allocator may throw too.
    return std::nullopt;
  }
}

std::optional<std::string> format_feature_cache(const FeatureCacheFile& contents) {
  if (contents.fw.empty() || !printable(contents.fw) || !printable(contents.path)) {
    return std::nullopt;
  }
  try {
    rapidxml::xml_document<> document;
    auto* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    declaration->append_attribute(document.allocate_attribute("encoding", "utf-8"));
    document.append_node(declaration);
    auto* root = document.allocate_node(rapidxml::node_element, "cache");
    // allocate_string copies the text into the document's pool, because rapidxml keeps only
    // pointers and the temporaries are gone before print runs.
    root->append_attribute(document.allocate_attribute(
        "fw", document.allocate_string(contents.fw.c_str(), contents.fw.size()), 0,
        contents.fw.size()));
    root->append_attribute(document.allocate_attribute(
        "path", document.allocate_string(contents.path.c_str(), contents.path.size()), 0,
        contents.path.size()));
    document.append_node(root);
    for (const auto& [key, answer] : contents.commands) {
      const std::string cmd = encode_hex(key);
      const std::string rsp = encode_hex(answer);
      auto* node = document.allocate_node(rapidxml::node_element, "command");
      node->append_attribute(document.allocate_attribute(
          "cmd", document.allocate_string(cmd.c_str(), cmd.size()), 0, cmd.size()));
      node->append_attribute(document.allocate_attribute(
          "rsp", document.allocate_string(rsp.c_str(), rsp.size()), 0, rsp.size()));
      root->append_node(node);
    }
    std::string text;
    // Printed with rapidxml's default flags, so the output is indented.
    rapidxml::print(std::back_inserter(text), document);
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

bool write_file_atomically(const std::string& file, const std::string& text) {
  // Made as a plain mkdir would make them: the folders hold nothing private.
  if (!platform::file::createFolders(platform::file::folderOf(file), 0755)) return false;
  // The file itself is written with mode 0600.
  return platform::file::replaceFile(file, text, 0600);
}

}  // namespace devio
