// Per-user and machine-wide settings: on Windows the registry itself; on Linux REGEDIT4 text
// files (one file per hive), described below.
//
// Paths are backslash-separated and compared without regard to case, value names too.
// Every call returns a status code with the numbers callers already test for:
// 0 success, 2 key or value not found, and the others below. A hive file that cannot
// be parsed is never overwritten: reads and writes on it fail with kBadHive, and
// lastError() names the file and the line.
//
// The hive files live in $ARVEX_REGISTRY_DIR when set (tests), else the current user's
// hive in $XDG_CONFIG_HOME/arvex/user.reg (~/.config/arvex/user.reg when that is unset) and
// the machine's in /etc/arvex/machine.reg. Writers hold an flock on "<hive>.lock" and
// replace the hive by renaming a synced temp file over it, so concurrent writers in several
// processes each keep their change and a writer killed half way leaves the old hive whole.
//
// On Windows, $ARVEX_REGISTRY_ROOT (tests) names a key below HKEY_CURRENT_USER that holds
// both hives (subkeys "HKEY_CURRENT_USER" and "HKEY_LOCAL_MACHINE"); the numbers are the
// registry's own, kInvalidData and the name checks are ours, kBadHive never occurs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { CurrentUser, LocalMachine };

using Status = long;
inline constexpr Status kSuccess = 0;
inline constexpr Status kNotFound = 2;           // key or value missing
inline constexpr Status kAccessDenied = 5;       // hive file or folder not writable
inline constexpr Status kInvalidHandle = 6;      // the Key was never opened
inline constexpr Status kInvalidData = 13;       // the value exists with another type
inline constexpr Status kInvalidParameter = 87;  // a name the file cannot hold, or the root
inline constexpr Status kMoreData = 234;         // the caller's size limit is too small
inline constexpr Status kBadHive = 1009;         // the hive file is garbled; see lastError()
inline constexpr Status kIoError = 1117;         // reading or writing the hive file failed

enum class ValueType : uint32_t { String = 1, Binary = 3, Dword = 4 };

// A handle on one key. Cheap to copy; it holds the hive and the path only, every call
// reads the hive file afresh so that other processes' changes are seen.
class Key {
 public:
  Key() = default;

  // Opens an existing key; kNotFound when it does not exist.
  static Status open(Hive hive, const std::string& path, Key& out);
  // Opens the key, creating it and its missing parents.
  static Status create(Hive hive, const std::string& path, Key& out);
  // Deletes the key with all its subkeys and values; kNotFound when it does not exist.
  // The hive's root ("") cannot be deleted (kInvalidParameter).
  static Status remove(Hive hive, const std::string& path);

  bool valid() const { return valid_; }
  Hive hive() const { return hive_; }
  const std::string& path() const { return path_; }

  // maxBytes bounds the value like a caller's buffer (0: no bound); a larger value
  // gives kMoreData and leaves `out` unchanged. As with a character buffer, a string needs
  // room for its terminating NUL: "abc" fits in 4 bytes, not in 3.
  // Each read wants its own type; a value of another type gives kInvalidData.
  Status readString(const std::string& name, std::string& out, size_t maxBytes = 0) const;
  Status readDword(const std::string& name, uint32_t& out) const;
  Status readBinary(const std::string& name, std::vector<uint8_t>& out, size_t maxBytes = 0) const;
  Status valueType(const std::string& name, ValueType& out) const;

  // Writes create or replace the value; the key must still exist (kNotFound otherwise).
  // Names (key and value) must not contain CR, LF or NUL (kInvalidParameter); "" is the
  // key's default value.
  Status writeString(const std::string& name, const std::string& value) const;
  Status writeDword(const std::string& name, uint32_t value) const;
  Status writeBinary(const std::string& name, const std::vector<uint8_t>& value) const;
  Status deleteValue(const std::string& name) const;

  // Names of the direct subkeys and of the values, in file order.
  Status subkeys(std::vector<std::string>& out) const;
  Status values(std::vector<std::string>& out) const;

 private:
  Key(Hive hive, std::string path) : hive_(hive), path_(std::move(path)), valid_(true) {}
  Hive hive_ = Hive::CurrentUser;
  std::string path_;
  bool valid_ = false;
};

// The file that holds a hive (on Windows, the key that stands for the hive's root).
std::string hiveFile(Hive hive);

// A readable description of the last failure on this thread (file and line for kBadHive).
std::string lastError();

}  // namespace platform::registry
