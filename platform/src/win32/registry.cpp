// The registry module over the Windows registry. A Key holds its hive and path only, as on
// Linux: every call opens the key afresh, so a Key stays cheap to copy and sees what other
// processes changed. The status numbers are the registry's own; kInvalidData (a value of
// another type) and the name checks are ours, so both builds answer callers alike.
//
// $ARVEX_REGISTRY_ROOT (tests) names a key below HKEY_CURRENT_USER under which both hives are
// kept, as the subkeys "HKEY_CURRENT_USER" and "HKEY_LOCAL_MACHINE": a test never touches
// the machine's keys, the user's real keys or another test's.
#include <windows.h>

#include <cstring>
#include <optional>

#include "platform/registry.h"
#include "platform/src/win32/env.h"
#include "platform/src/win32/wide.h"

namespace platform::registry {
namespace {

// Each thread keeps its own message from the last failing call here; a later failure overwrites
// it, and a success leaves it as it was, so lastError() is meaningful only right after a call that
// failed.
thread_local std::string lastErrorText;

// Records the message and hands the status back unchanged, so every failure path can end with a
// single return fail(...).
Status fail(Status status, const std::string& message) {
  lastErrorText = message;
  return status;
}

// Any hive other than LocalMachine counts as the current user's. The same names label messages and
// are the subkey names under the test root.
const char* rootName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The explicit length of 3 puts the embedded NUL into the set; the literal alone would end before
// it. CR, LF and NUL are refused.
bool nameFits(const std::string& name) {
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Strips surrounding backslashes; false for an empty component or a character the other
// build's hive file cannot hold (kept alike, so a name works on both or on neither).
bool normalisePath(const std::string& path, std::string& out) {
  // An empty path, or one of backslashes only, gives an empty key and true: it stands for the
  // hive's root. Example: "\\Software\\Arvex\\" becomes "Software\\Arvex".
  size_t begin = path.find_first_not_of('\\');
  if (begin == std::string::npos) {
    out.clear();
    return true;
  }
  // Cannot be npos here, since begin found a character that is not a backslash. A doubled
  // backslash left inside, as in "a\\\\b", is an empty component and is refused.
  size_t end = path.find_last_not_of('\\') + 1;
  out = path.substr(begin, end - begin);
  return nameFits(out) && out.find("\\\\") == std::string::npos;
}

// Example: LocalMachine with "Software\\X" gives "HKEY_LOCAL_MACHINE\\Software\\X"; an empty key
// gives the root name alone.
std::string describe(Hive hive, const std::string& key) {
  std::string out = rootName(hive);
  if (!key.empty()) out += "\\" + key;
  return out;
}

// The raw LSTATUS becomes the Status as it is, so callers see the registry's own numbers; access
// denied (5) reads "...: error 5".
Status failCall(LSTATUS rc, const std::string& what) {
  return fail(rc, what + ": error " + std::to_string(rc));
}

// An open HKEY, closed with its owner.
class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(HKEY h) : h_(h) {}
  // The source is left empty, so only one owner ever closes the handle.
  KeyHandle(KeyHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  // Swapping hands the old handle to the source, which closes it when it is destroyed.
  KeyHandle& operator=(KeyHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    // The predefined roots that openHiveRoot stores are never closed; only keys opened or created
    // here are.
    if (h_ != nullptr && !isPredefined()) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  // Gives the address for an API call to fill in with a newly opened key.
  HKEY* out() { return &h_; }

 private:
  bool isPredefined() const { return h_ == HKEY_CURRENT_USER || h_ == HKEY_LOCAL_MACHINE; }
  HKEY h_ = nullptr;
};

// The key that stands for the hive's root: the predefined key, or the test root's subkey.
LSTATUS openHiveRoot(Hive hive, KeyHandle& out) {
  // The variable is read on every call, so setting or clearing it takes effect for the very next
  // registry call.
  const auto testRoot = win32::envValue("ARVEX_REGISTRY_ROOT");
  if (!testRoot) {
    out = KeyHandle(hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
    return ERROR_SUCCESS;
  }
  const std::wstring path = win32::toWide(*testRoot + "\\" + rootName(hive));
  KeyHandle h;
  // Creating rather than opening means the test root and its hive subkey spring into being on
  // first use, with no setup by the test.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, h.out(), nullptr);
  // On failure out keeps what it held.
  if (rc == ERROR_SUCCESS) out = std::move(h);
  return rc;
}

// The root handle lives only for this call; out receives a handle of its own to the key below the
// root.
Status openKey(Hive hive, const std::string& key, REGSAM access, KeyHandle& out) {
  KeyHandle root;
  if (LSTATUS rc = openHiveRoot(hive, root); rc != ERROR_SUCCESS) {
    return failCall(rc, "cannot open " + std::string(rootName(hive)));
  }
  LSTATUS rc = RegOpenKeyExW(root.get(), win32::toWide(key).c_str(), 0, access, out.out());
  // A missing key gets kNotFound and its own message rather than the raw code.
  if (rc == ERROR_FILE_NOT_FOUND) return fail(kNotFound, "no key " + describe(hive, key));
  if (rc != ERROR_SUCCESS) return failCall(rc, "cannot open " + describe(hive, key));
  return kSuccess;
}

// Reads a value's type and bytes, growing the buffer while the value grows under us.
Status queryValue(Hive hive, const std::string& key, const std::string& name, DWORD& type,
                  std::vector<uint8_t>& data) {
  KeyHandle h;
  if (Status s = openKey(hive, key, KEY_QUERY_VALUE, h); s != kSuccess) return s;
  const std::wstring wname = win32::toWide(name);
  // The first call asks only for the size. The second reads the bytes; if the value grew in
  // between, ERROR_MORE_DATA repeats the loop with a fresh size.
  for (;;) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      data.resize(size);
      rc = RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type, data.data(), &size);
      if (rc == ERROR_MORE_DATA) continue;
      // The second call reports the bytes actually written, which may be fewer than the first
      // size.
      if (rc == ERROR_SUCCESS) data.resize(size);
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
      return fail(kNotFound, "no value \"" + name + "\" in " + describe(hive, key));
    }
    if (rc != ERROR_SUCCESS) {
      return failCall(rc, "cannot read \"" + name + "\" in " + describe(hive, key));
    }
    return kSuccess;
  }
}

// kInvalidData marks a value that exists but has another type than the read asked for.
Status wrongType(Hive hive, const std::string& key, const std::string& name) {
  return fail(kInvalidData,
              "value \"" + name + "\" in " + describe(hive, key) + " has another type");
}

// kMoreData means the value exceeds the caller's bound; out is left untouched.
Status tooLarge(const std::string& name, size_t maxBytes) {
  return fail(kMoreData,
              "value \"" + name + "\" is larger than " + std::to_string(maxBytes) + " bytes");
}

// A free function, so the Key's validity comes in as a flag. The key path was already checked when
// the Key was opened; only the value name is checked here.
Status writeValue(bool valid, Hive hive, const std::string& key, const std::string& name,
                  DWORD type, const void* bytes, size_t size) {
  if (!valid) return fail(kInvalidHandle, "key not open");
  if (!nameFits(name)) return fail(kInvalidParameter, "bad value name: " + name);
  KeyHandle h;
  if (Status s = openKey(hive, key, KEY_SET_VALUE, h); s != kSuccess) return s;
  LSTATUS rc = RegSetValueExW(h.get(), win32::toWide(name).c_str(), 0, type,
                              static_cast<const BYTE*>(bytes), static_cast<DWORD>(size));
  if (rc != ERROR_SUCCESS) {
    return failCall(rc, "cannot write \"" + name + "\" in " + describe(hive, key));
  }
  return kSuccess;
}

// Lists subkey or value names, growing the name buffer as long names need.
template <typename Enum>
Status listNames(Hive hive, const std::string& key, REGSAM access, Enum next,
                 std::vector<std::string>& out) {
  KeyHandle h;
  if (Status s = openKey(hive, key, access, h); s != kSuccess) return s;
  out.clear();
  // Starts at 256 characters. Each ERROR_MORE_DATA doubles it, 256, 512 and so on up to 16,384,
  // enough for the longest value name.
  std::wstring name(256, L'\0');
  for (DWORD i = 0;;) {
    // In, the buffer's capacity in characters; out, the name's length without its NUL, which the
    // push_back below relies on.
    DWORD length = static_cast<DWORD>(name.size());
    LSTATUS rc = next(h.get(), i, name.data(), &length);
    if (rc == ERROR_NO_MORE_ITEMS) return kSuccess;
    if (rc == ERROR_MORE_DATA) {
      name.resize(name.size() * 2);  // value names may be up to 16,383 characters
      continue;                      // the same index again
    }
    if (rc != ERROR_SUCCESS) return failCall(rc, "cannot list " + describe(hive, key));
    out.push_back(win32::toUtf8(std::wstring_view(name.data(), length)));
    ++i;
  }
}

}  // namespace

// Opening only proves that the key exists and can be read; the handle closes at return, and the
// Key keeps hive and path alone.
Status Key::open(Hive hive, const std::string& path, Key& out) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  KeyHandle h;
  if (Status s = openKey(hive, key, KEY_READ, h); s != kSuccess) return s;
  out = Key(hive, key);
  return kSuccess;
}

// Missing parents are created along the way; an existing key is simply opened. Either way out
// names it.
Status Key::create(Hive hive, const std::string& path, Key& out) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  KeyHandle root;
  if (LSTATUS rc = openHiveRoot(hive, root); rc != ERROR_SUCCESS) {
    return failCall(rc, "cannot open " + std::string(rootName(hive)));
  }
  KeyHandle h;
  LSTATUS rc = RegCreateKeyExW(root.get(), win32::toWide(key).c_str(), 0, nullptr, 0,
                               KEY_READ | KEY_WRITE, nullptr, h.out(), nullptr);
  if (rc != ERROR_SUCCESS) return failCall(rc, "cannot create " + describe(hive, key));
  out = Key(hive, key);
  return kSuccess;
}

Status Key::remove(Hive hive, const std::string& path) {
  std::string key;
  if (!normalisePath(path, key)) return fail(kInvalidParameter, "bad key name: " + path);
  // An empty path after normalising means the hive's root.
  if (key.empty()) return fail(kInvalidParameter, "the root of a hive cannot be deleted");
  KeyHandle root;
  if (LSTATUS rc = openHiveRoot(hive, root); rc != ERROR_SUCCESS) {
    return failCall(rc, "cannot open " + std::string(rootName(hive)));
  }
  // Removes the key together with all its subkeys and values.
  LSTATUS rc = RegDeleteTreeW(root.get(), win32::toWide(key).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return fail(kNotFound, "no key " + describe(hive, key));
  if (rc != ERROR_SUCCESS) return failCall(rc, "cannot delete " + describe(hive, key));
  return kSuccess;
}

Status Key::readString(const std::string& name, std::string& out, size_t maxBytes) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (Status s = queryValue(hive_, path_, name, type, data); s != kSuccess) return s;
  if (type != REG_SZ) return wrongType(hive_, path_, name);
  // Counts whole wide characters; an odd trailing byte is dropped.
  std::wstring wide(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data.data(), wide.size() * sizeof(wchar_t));
  // Example: 6 bytes holding "ab" and a NUL become 3 characters, then "ab".
  if (!wide.empty() && wide.back() == L'\0') wide.pop_back();  // the one we wrote, not more
  std::string text = win32::toUtf8(wide);
  // The bound counts our UTF-8 bytes and the NUL, as the other build does.
  if (maxBytes != 0 && text.size() + 1 > maxBytes) return tooLarge(name, maxBytes);
  out = std::move(text);
  return kSuccess;
}

Status Key::readDword(const std::string& name, uint32_t& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (Status s = queryValue(hive_, path_, name, type, data); s != kSuccess) return s;
  // Exactly 4 bytes are required; they are put together low byte first.
  if (type != REG_DWORD || data.size() != 4) return wrongType(hive_, path_, name);
  out = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
        (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return kSuccess;
}

Status Key::readBinary(const std::string& name, std::vector<uint8_t>& out, size_t maxBytes) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (Status s = queryValue(hive_, path_, name, type, data); s != kSuccess) return s;
  if (type != REG_BINARY) return wrongType(hive_, path_, name);
  // Here the bound counts raw bytes only, with no NUL; 0 again means no bound.
  if (maxBytes != 0 && data.size() > maxBytes) return tooLarge(name, maxBytes);
  out = std::move(data);
  return kSuccess;
}

Status Key::valueType(const std::string& name, ValueType& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (Status s = queryValue(hive_, path_, name, type, data); s != kSuccess) return s;
  // The registry's type number is passed on as it is; the value's bytes are read only to learn the
  // type.
  out = static_cast<ValueType>(type);
  return kSuccess;
}

Status Key::writeString(const std::string& name, const std::string& value) const {
  std::wstring wide = win32::toWide(value);
  // An empty conversion of non-empty text is taken to mean the text was not UTF-8.
  if (!value.empty() && wide.empty()) {
    return fail(kInvalidParameter, "value \"" + name + "\" is not UTF-8 text");
  }
  wide.push_back(L'\0');  // stored with its terminating NUL, as the registry expects
  // The size counts bytes including the NUL: "ab" becomes 3 wide characters, so 6 bytes.
  return writeValue(valid_, hive_, path_, name, REG_SZ, wide.data(), wide.size() * sizeof(wchar_t));
}

Status Key::writeDword(const std::string& name, uint32_t value) const {
  // Low byte first, the order readDword puts back together.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return writeValue(valid_, hive_, path_, name, REG_DWORD, bytes, sizeof bytes);
}

Status Key::writeBinary(const std::string& name, const std::vector<uint8_t>& value) const {
  // An empty vector writes a value of zero length.
  return writeValue(valid_, hive_, path_, name, REG_BINARY, value.data(), value.size());
}

// The key is opened for setting values, the access a value's deletion needs.
Status Key::deleteValue(const std::string& name) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  KeyHandle h;
  if (Status s = openKey(hive_, path_, KEY_SET_VALUE, h); s != kSuccess) return s;
  LSTATUS rc = RegDeleteValueW(h.get(), win32::toWide(name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) {
    return fail(kNotFound, "no value \"" + name + "\" in " + describe(hive_, path_));
  }
  if (rc != ERROR_SUCCESS) {
    return failCall(rc, "cannot delete \"" + name + "\" in " + describe(hive_, path_));
  }
  return kSuccess;
}

Status Key::subkeys(std::vector<std::string>& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  // The lambda fits RegEnumKeyExW to listNames' shape, asking for names only.
  return listNames(
      hive_, path_, KEY_ENUMERATE_SUB_KEYS,
      [](HKEY h, DWORD i, wchar_t* name, DWORD* length) {
        return RegEnumKeyExW(h, i, name, length, nullptr, nullptr, nullptr, nullptr);
      },
      out);
}

Status Key::values(std::vector<std::string>& out) const {
  if (!valid_) return fail(kInvalidHandle, "key not open");
  // The same for RegEnumValueW: names only, no types or data.
  return listNames(
      hive_, path_, KEY_QUERY_VALUE,
      [](HKEY h, DWORD i, wchar_t* name, DWORD* length) {
        return RegEnumValueW(h, i, name, length, nullptr, nullptr, nullptr, nullptr);
      },
      out);
}

std::string hiveFile(Hive hive) {
  // With the test root set, the answer is the full location below HKEY_CURRENT_USER where that
  // hive is kept.
  if (const auto testRoot = win32::envValue("ARVEX_REGISTRY_ROOT")) {
    return std::string("HKEY_CURRENT_USER\\") + *testRoot + "\\" + rootName(hive);
  }
  return rootName(hive);
}

// A copy of this thread's last failure message; empty if this thread has had none yet.
std::string lastError() {
  return lastErrorText;
}

}  // namespace platform::registry
