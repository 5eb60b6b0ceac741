// REGEDIT4 reading and writing. The reader is strict: a file it cannot read exactly is reported
// with its line rather than half-understood, because the writer would otherwise drop what it
// skipped.
#include <cstdio>
#include <unordered_map>

#include "platform/src/registry_model.h"

namespace platform::registry::detail {
namespace {

constexpr std::string_view kHeader = "REGEDIT4";

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameName(s.substr(0, prefix.size()), prefix);
}

// Reads a quoted string at the start of `s` (which begins with '"'); leaves `s` after the
// closing quote. Only \\ and \" are escapes, as the writer produces.
enum class QuoteResult { Ok, Unterminated, BadEscape };
QuoteResult readQuoted(std::string_view& s, std::string& out) {
  out.clear();
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return QuoteResult::Ok;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) return QuoteResult::Unterminated;
      char e = s[i + 1];
      if (e != '\\' && e != '"') return QuoteResult::BadEscape;
      out.push_back(e);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return QuoteResult::Unterminated;
}

// "01,02,ff" (white space allowed around bytes); empty text is no bytes. Every byte has its
// two digits, so that a file cut inside a byte is caught rather than read as another value.
bool parseHexList(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  text = trim(text);
  if (text.empty()) return true;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view token = trim(text.substr(0, comma));
    if (token.size() != 2) return false;
    int value = 0;
    for (char c : token) {
      int d = hexDigit(c);
      if (d < 0) return false;
      value = value * 16 + d;
    }
    out.push_back(static_cast<uint8_t>(value));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A string that the quoted form cannot carry on one line (or that holds a NUL) is written
// as hex(1), the format's own form for strings as bytes.
bool quotable(const std::vector<uint8_t>& data) {
  for (uint8_t b : data) {
    if (b == '\n' || b == '\r' || b == 0) return false;
  }
  return true;
}

void appendHex(std::string& out, const std::vector<uint8_t>& data) {
  // Wrapped like the format's usual exports: lines of about 80 columns ending in "\".
  size_t lineStart = out.rfind('\n') + 1;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
    if (i + 1 == data.size()) break;
    out.push_back(',');
    if (out.size() - lineStart > 75) {
      out += "\\\n  ";
      lineStart = out.size() - 2;
    }
  }
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* rootName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

namespace {

// Reads a hive's lines one kind at a time: the header, key lines, value lines (whose data is
// a string, a dword or hex bytes that may continue on the next lines), comments and blank
// lines. Every method that finds a fault records it with its line and returns false.
class HiveParser {
 public:
  HiveParser(std::string_view text, Hive hive, HiveData& out, ParseError& error)
      : root_(rootName(hive)), out_(out), error_(error) {
    splitLines(text);
  }

  bool parse() {
    out_.sections.clear();
    if (blank()) return true;
    if (trim(lines_[0]) != kHeader) return fail(0, "bad header (expected REGEDIT4)");
    for (i_ = 1; i_ < lines_.size(); ++i_) {
      const std::string_view line = trim(lines_[i_]);
      if (line.empty() || line.front() == ';') continue;
      const bool ok = line.front() == '[' ? keyLine(line) : valueLine(line);
      if (!ok) return false;
    }
    return true;
  }

 private:
  void splitLines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (size_t pos = 0; pos <= text.size();) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        lines_.push_back(text.substr(pos));
        break;
      }
      lines_.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }

  // Empty or only white space: an empty hive.
  bool blank() const {
    for (auto l : lines_) {
      if (!trim(l).empty()) return false;
    }
    return true;
  }

  bool fail(size_t index, const char* message) {
    error_.line = static_cast<int>(index) + 1;
    error_.message = message;
    return false;
  }

  // "[HKEY_CURRENT_USER\Path\To\Key]": the section that the following values belong to.
  bool keyLine(std::string_view line) {
    if (line.back() != ']') return fail(i_, "malformed key line");
    std::string_view path = line.substr(1, line.size() - 2);
    if (!startsWithNoCase(path, root_)) return fail(i_, "key outside this hive's root");
    path.remove_prefix(root_.size());
    if (!path.empty()) {
      if (path.front() != '\\' || path.size() == 1) return fail(i_, "malformed key line");
      path.remove_prefix(1);
      for (size_t p = 0;;) {
        size_t bs = path.find('\\', p);
        if (bs == p || (bs == std::string_view::npos && p == path.size())) {
          return fail(i_, "malformed key line (empty key name)");
        }
        if (bs == std::string_view::npos) break;
        p = bs + 1;
      }
    }
    // A repeated section adds to the first.
    auto [it, added] = sectionIndex_.try_emplace(lowerCopy(path), out_.sections.size());
    if (added) {
      out_.sections.push_back(Section{std::string(path), {}});
      valueIndex_.emplace_back();
    }
    currentIndex_ = it->second;
    current_ = &out_.sections[currentIndex_];
    return true;
  }

  // "name"=data or @=data.
  bool valueLine(std::string_view line) {
    if (line.front() != '"' && line.front() != '@') return fail(i_, "malformed line");
    if (current_ == nullptr) return fail(i_, "value line outside a key");
    Value v;
    std::string_view rest = line;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!quoted(rest, v.name)) {
      return false;
    }
    rest = trim(rest);
    if (rest.empty() || rest.front() != '=') return fail(i_, "malformed value line");
    rest = trim(rest.substr(1));

    bool ok;
    if (!rest.empty() && rest.front() == '"') {
      ok = stringData(rest, v);
    } else if (startsWithNoCase(rest, "dword:")) {
      ok = dwordData(rest.substr(6), v);
    } else if (startsWithNoCase(rest, "hex")) {
      ok = hexData(rest.substr(3), v);
    } else if (!rest.empty() && rest.front() == '-') {
      ok = fail(i_, "malformed value line (deletions belong in import files, not in a hive)");
    } else {
      ok = fail(i_, "malformed value line");
    }
    if (!ok) return false;
    store(std::move(v));
    return true;
  }

  bool quoted(std::string_view& rest, std::string& out) {
    switch (readQuoted(rest, out)) {
      case QuoteResult::Ok:
        return true;
      case QuoteResult::Unterminated:
        return fail(i_, "unterminated string");
      case QuoteResult::BadEscape:
        return fail(i_, "malformed value line (bad escape)");
    }
    return fail(i_, "malformed value line");
  }

  bool stringData(std::string_view rest, Value& v) {
    std::string s;
    if (!quoted(rest, s)) return false;
    if (!trim(rest).empty()) return fail(i_, "malformed value line");
    v.type = static_cast<uint32_t>(ValueType::String);
    v.data.assign(s.begin(), s.end());
    return true;
  }

  bool dwordData(std::string_view rest, Value& v) {
    std::string_view digits = trim(rest);
    if (digits.empty() || digits.size() > 8) return fail(i_, "malformed value line (bad dword)");
    uint32_t n = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) return fail(i_, "malformed value line (bad dword)");
      n = n * 16 + static_cast<uint32_t>(d);
    }
    v.type = static_cast<uint32_t>(ValueType::Dword);
    for (int b = 0; b < 4; ++b) v.data.push_back(static_cast<uint8_t>(n >> (8 * b)));
    return true;
  }

  // hex:... or hex(type):..., continued on the next lines after a trailing backslash.
  bool hexData(std::string_view rest, Value& v) {
    const size_t first = i_;
    uint32_t type = static_cast<uint32_t>(ValueType::Binary);
    if (!rest.empty() && rest.front() == '(') {
      size_t close = rest.find(')');
      std::string_view num = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
      if (close == std::string_view::npos || num.empty() || num.size() > 8) {
        return fail(i_, "malformed value line (bad hex type)");
      }
      type = 0;
      for (char c : num) {
        int d = hexDigit(c);
        if (d < 0) return fail(i_, "malformed value line (bad hex type)");
        type = type * 16 + static_cast<uint32_t>(d);
      }
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ':') return fail(i_, "malformed value line");
    rest.remove_prefix(1);
    std::string joined;
    for (;;) {
      rest = trim(rest);
      if (rest.empty() || rest.back() != '\\') {
        joined += rest;
        break;
      }
      joined += rest.substr(0, rest.size() - 1);
      if (i_ + 1 >= lines_.size() || trim(lines_[i_ + 1]).empty()) {
        return fail(i_, "truncated continuation");
      }
      rest = lines_[++i_];
    }
    if (!parseHexList(joined, v.data)) return fail(first, "bad hex data");
    v.type = type;
    if (type == static_cast<uint32_t>(ValueType::String) && !v.data.empty() && v.data.back() == 0) {
      v.data.pop_back();
    }
    return true;
  }

  // A value named again in its section replaces the first.
  void store(Value v) {
    auto [it, added] =
        valueIndex_[currentIndex_].try_emplace(lowerCopy(v.name), current_->values.size());
    if (added) {
      current_->values.push_back(std::move(v));
      return;
    }
    Value& existing = current_->values[it->second];
    existing.type = v.type;
    existing.data = std::move(v.data);
  }

  const std::string root_;
  HiveData& out_;
  ParseError& error_;
  std::vector<std::string_view> lines_;
  size_t i_ = 0;                // the line being read
  Section* current_ = nullptr;  // the section of the last key line
  size_t currentIndex_ = 0;     // its place in out_.sections
  // Sections and their values by lower-cased name, so that a long file costs time in
  // proportion to its length (a hive is read on every access).
  std::unordered_map<std::string, size_t> sectionIndex_;
  std::vector<std::unordered_map<std::string, size_t>> valueIndex_;
};

}  // namespace

bool parseHive(std::string_view text, Hive hive, HiveData& out, ParseError& error) {
  return HiveParser(text, hive, out, error).parse();
}

std::string formatHive(const HiveData& data, Hive hive) {
  std::string out(kHeader);
  out += "\n\n";
  for (const Section& s : data.sections) {
    out += '[';
    out += rootName(hive);
    if (!s.path.empty()) {
      out += '\\';
      out += s.path;
    }
    out += "]\n";
    for (const Value& v : s.values) {
      if (v.name.empty()) {
        out += '@';
      } else {
        appendQuoted(out, v.name);
      }
      out += '=';
      if (v.type == static_cast<uint32_t>(ValueType::String) && quotable(v.data)) {
        appendQuoted(out,
                     std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
      } else if (v.type == static_cast<uint32_t>(ValueType::Dword) && v.data.size() == 4) {
        char buf[16];
        uint32_t n = static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
                     (static_cast<uint32_t>(v.data[2]) << 16) |
                     (static_cast<uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        out += buf;
      } else if (v.type == static_cast<uint32_t>(ValueType::Binary)) {
        out += "hex:";
        appendHex(out, v.data);
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
        std::vector<uint8_t> bytes = v.data;
        if (v.type == static_cast<uint32_t>(ValueType::String)) bytes.push_back(0);
        appendHex(out, bytes);
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform::registry::detail
