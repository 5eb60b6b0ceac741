// Keys and values over the hive store. A key exists when it has a section of its own or a
// section below it (a hand-written file need not list every parent).
#include <cstring>
#include <optional>
#include <unordered_set>

#include "platform/src/linux/registry_store.h"

namespace platform::registry {
namespace {

using detail::fail;
using detail::HiveData;
using detail::sameName;
using detail::Section;
using detail::Value;

// The view is given an explicit length of 3, so the NUL counts as part of the set; a plain
// "\r\n\0" literal would end before it.
bool nameFits(const std::string& name) {
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Strips surrounding backslashes; false for an empty component or a character the file
// cannot hold.
bool normalisePath(const std::string& path, std::string& out) {
  size_t begin = path.find_first_not_of('\\');
  // An empty path, or one made only of backslashes, names the hive root, which is the empty key.
  if (begin == std::string::npos) {
    out.clear();
    return true;
  }
  size_t end = path.find_last_not_of('\\') + 1;
  out = path.substr(begin, end - begin);
  // A doubled backslash left inside means an empty component, so "\A\\B\" fails, while
  // "\Software\Arvex\" becomes "Software\Arvex".
  return nameFits(out) && out.find("\\\\") == std::string::npos;
}

// True when `path` is `key` itself or lies below it.
bool within(const std::string& path, const std::string& key) {
  if (key.empty()) return true;
  if (path.size() < key.size()) return false;
  if (!sameName(std::string_view(path).substr(0, key.size()), key)) return false;
  // The next character must be a separator. So key "Soft" does not contain "Software\X": the first
  // four characters match, but the fifth is 'w'.
  return path.size() == key.size() || path[key.size()] == '\\';
}

// The key's path as the file first wrote it, when the key exists.
std::optional<std::string> storedPath(const HiveData& data, const std::string& key) {
  if (key.empty()) return std::string();
  // A section equal to the key or below it makes the key exist, so a lone "A\B\C" makes "A" and
  // "A\B" exist too. The result is that section's own spelling of the key.
  for (const Section& s : data.sections) {
    if (within(s.path, key)) return s.path.substr(0, key.size());
  }
  return std::nullopt;
}

// Only the key's own section is returned. A key that exists only through sections below it has
// none, so callers must handle nullptr.
Section* findSection(HiveData& data, const std::string& key) {
  for (Section& s : data.sections) {
    if (sameName(s.path, key)) return &s;
  }
  return nullptr;
}

// The key's own section, added (with its missing parents) when there is none.
Section& ensureSection(HiveData& data, const std::string& key) {
  // Because of this early return, the last pass of the loop below always pushes the key's section,
  // so data.sections.back() is that section.
  if (Section* s = findSection(data, key)) return *s;
  std::string stored;
  // Walks each prefix of the key. An existing prefix keeps the file's spelling and gets no
  // section. A missing prefix gets a section spelt from its parent plus this component. With only
  // "Software" on file, key "Software\Arvex\New" adds "Software\Arvex" and "Software\Arvex\New".
  for (size_t pos = 0;;) {
    size_t bs = key.find('\\', pos);
    std::string prefix = key.substr(0, bs);
    std::string component = key.substr(pos, bs == std::string::npos ? bs : bs - pos);
    std::optional<std::string> existing = storedPath(data, prefix);
    stored = existing ? *existing : (stored.empty() ? component : stored + "\\" + component);
    // The key itself gets a section even when it already exists through a deeper section, so that
    // values can be stored on it.
    if (!existing || bs == std::string::npos) {
      if (findSection(data, prefix) == nullptr) data.sections.push_back(Section{stored, {}});
    }
    if (bs == std::string::npos) break;
    pos = bs + 1;
  }
  return data.sections.back();
}

const Value* findValue(const Section* s, const std::string& name) {
  if (s == nullptr) return nullptr;
  for (const Value& v : s->values) {
    if (sameName(v.name, name)) return &v;
  }
  return nullptr;
}

std::string describe(Hive hive, const std::string& key) {
  std::string out = detail::rootName(hive);
  if (!key.empty()) out += "\\" + key;
  return out;
}

// Loads the hive and finds the value, with the status every read shares.
Status lookUp(Hive hive, const std::string& key, const std::string& name, HiveData& data,
              const Value*& value) {
  // value points into data, so it is valid only while the caller's HiveData lives.
  value = nullptr;
  if (Status s = detail::loadHive(hive, data); s != kSuccess) return s;
  // A missing key and a missing value both return kNotFound; only the message tells them apart.
  if (!storedPath(data, key)) return fail(kNotFound, "no key " + describe(hive, key));
  value = findValue(findSection(data, key), name);
  if (value == nullptr) {
    return fail(kNotFound, "no value \"" + name + "\" in " + describe(hive, key));
  }
  return kSuccess;
}

Status wrongType(Hive hive, const std::string& key, const std::string& name) {
  return fail(kInvalidData,
              "value \"" + name + "\" in " + describe(hive, key) + " has another type");
}

}  // namespace

Status Key::open(Hive hive, const std::string& path, Key& out) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  HiveData data;
  if (Status s = detail::loadHive(hive, data); s != kSuccess) return s;
  if (!storedPath(data, key)) return fail(kNotFound, "no key " + describe(hive, key));
  // The key's existence is checked only here. The Key keeps just the hive and the path, and each
  // later call loads the hive again and checks it again.
  out = Key(hive, key);
  return kSuccess;
}

Status Key::create(Hive hive, const std::string& path, Key& out) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  Status s = detail::updateHive(hive, [&](HiveData& data, bool& changed) {
    // A key that already exists, even only through deeper sections, leaves changed false, so no
    // file is written and no section is added.
    if (!storedPath(data, key)) {
      ensureSection(data, key);
      changed = true;
    }
    return kSuccess;
  });
  if (s != kSuccess) return s;
  out = Key(hive, key);
  return kSuccess;
}

Status Key::remove(Hive hive, const std::string& path) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  if (key.empty()) return fail(kInvalidParameter, "the root of a hive cannot be deleted");
  return detail::updateHive(hive, [&](HiveData& data, bool& changed) {
    if (!storedPath(data, key)) return fail(kNotFound, "no key " + describe(hive, key));
    // Removes the key's section and every section below it. Parents that existed only through them
    // vanish too: with only "A\B" on file, removing "A\B" leaves "A" missing.
    std::erase_if(data.sections, [&](const Section& s) { return within(s.path, key); });
    changed = true;
    return kSuccess;
  });
}

Status Key::readString(const std::string& name, std::string& out, size_t maxBytes) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  const Value* v = nullptr;
  if (Status s = lookUp(hive_, path_, name, data, v); s != kSuccess) return s;
  if (v->type != static_cast<uint32_t>(ValueType::String)) return wrongType(hive_, path_, name);
  // The limit counts a terminating byte, so a 5-byte string needs maxBytes of at least 6; 0 means
  // no limit. On failure out is left unchanged.
  if (maxBytes != 0 && v->data.size() + 1 > maxBytes) {
    return fail(kMoreData,
                "value \"" + name + "\" is larger than " + std::to_string(maxBytes) + " bytes");
  }
  out.assign(v->data.begin(), v->data.end());
  return kSuccess;
}

Status Key::readDword(const std::string& name, uint32_t& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  const Value* v = nullptr;
  if (Status s = lookUp(hive_, path_, name, data, v); s != kSuccess) return s;
  // A Dword must be exactly four bytes, low byte first: stored bytes 78 56 34 12 read as
  // 0x12345678.
  if (v->type != static_cast<uint32_t>(ValueType::Dword) || v->data.size() != 4) {
    return wrongType(hive_, path_, name);
  }
  out = static_cast<uint32_t>(v->data[0]) | (static_cast<uint32_t>(v->data[1]) << 8) |
        (static_cast<uint32_t>(v->data[2]) << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
  return kSuccess;
}

Status Key::readBinary(const std::string& name, std::vector<uint8_t>& out, size_t maxBytes) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  const Value* v = nullptr;
  if (Status s = lookUp(hive_, path_, name, data, v); s != kSuccess) return s;
  if (v->type != static_cast<uint32_t>(ValueType::Binary)) return wrongType(hive_, path_, name);
  // Unlike readString, no terminator is counted, so a 5-byte value fits maxBytes 5.
  if (maxBytes != 0 && v->data.size() > maxBytes) {
    return fail(kMoreData,
                "value \"" + name + "\" is larger than " + std::to_string(maxBytes) + " bytes");
  }
  out = v->data;
  return kSuccess;
}

Status Key::valueType(const std::string& name, ValueType& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  const Value* v = nullptr;
  if (Status s = lookUp(hive_, path_, name, data, v); s != kSuccess) return s;
  // The stored number is cast unchecked, so a type number the enum does not name passes through as
  // it is.
  out = static_cast<ValueType>(v->type);
  return kSuccess;
}

namespace {

Status writeValue(bool valid, Hive hive, const std::string& key, const std::string& name,
                  ValueType type, std::vector<uint8_t> bytes) {
  if (!valid) return fail(kInvalidHandle, "key not open");
  if (!nameFits(name)) return fail(kInvalidParameter, "bad value name: " + name);
  return detail::updateHive(hive, [&](HiveData& data, bool& changed) {
    if (!storedPath(data, key)) return fail(kNotFound, "no key " + describe(hive, key));
    // A key that exists only through deeper sections gets its own section here to hold the value.
    Section& s = ensureSection(data, key);
    for (Value& v : s.values) {
      if (sameName(v.name, name)) {
        // Writing the same type and bytes again leaves changed false, so the file is not
        // rewritten.
        changed = v.type != static_cast<uint32_t>(type) || v.data != bytes;
        v.type = static_cast<uint32_t>(type);
        v.data = std::move(bytes);
        return kSuccess;
      }
    }
    s.values.push_back(Value{name, static_cast<uint32_t>(type), std::move(bytes)});
    changed = true;
    return kSuccess;
  });
}

}  // namespace

Status Key::writeString(const std::string& name, const std::string& value) const {
  return writeValue(valid_, hive_, path_, name, ValueType::String,
                    std::vector<uint8_t>(value.begin(), value.end()));
}

Status Key::writeDword(const std::string& name, uint32_t value) const {
  return writeValue(valid_, hive_, path_, name, ValueType::Dword,
                    {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

Status Key::writeBinary(const std::string& name, const std::vector<uint8_t>& value) const {
  return writeValue(valid_, hive_, path_, name, ValueType::Binary, value);
}

Status Key::deleteValue(const std::string& name) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  return detail::updateHive(hive_, [&](HiveData& data, bool& changed) {
    if (!storedPath(data, path_)) return fail(kNotFound, "no key " + describe(hive_, path_));
    Section* s = findSection(data, path_);
    if (s != nullptr) {
      for (auto it = s->values.begin(); it != s->values.end(); ++it) {
        if (sameName(it->name, name)) {
          s->values.erase(it);
          changed = true;
          return kSuccess;
        }
      }
    }
    // Returning a failure from inside the change makes updateHive write nothing. Deleting the last
    // value leaves an empty section behind.
    return fail(kNotFound, "no value \"" + name + "\" in " + describe(hive_, path_));
  });
}

Status Key::subkeys(std::vector<std::string>& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  if (Status s = detail::loadHive(hive_, data); s != kSuccess) return s;
  if (!storedPath(data, path_)) return fail(kNotFound, "no key " + describe(hive_, path_));
  out.clear();
  std::unordered_set<std::string> seen;  // lower-cased: one entry per child however spelt
  for (const Section& s : data.sections) {
    // Only sections strictly below the key name children; its own section is skipped.
    if (!within(s.path, path_) || s.path.size() == path_.size()) continue;
    // Key "A" with sections "A\B\C", "A\b" and "A\D" gives "B" and "D". The order follows the
    // sections, and the first spelling seen wins.
    std::string rest = s.path.substr(path_.empty() ? 0 : path_.size() + 1);
    std::string child = rest.substr(0, rest.find('\\'));
    std::string key = child;
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(child));
  }
  return kSuccess;
}

Status Key::values(std::vector<std::string>& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  HiveData data;
  if (Status s = detail::loadHive(hive_, data); s != kSuccess) return s;
  if (!storedPath(data, path_)) return fail(kNotFound, "no key " + describe(hive_, path_));
  out.clear();
  // A key that exists only through deeper sections has no values, and listing them still succeeds.
  if (const Section* s = findSection(data, path_)) {
    for (const Value& v : s->values) out.push_back(v.name);
  }
  return kSuccess;
}

}  // namespace platform::registry
