// The in-memory form of one hive and its REGEDIT4 text form. Internal to the registry module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::registry::detail {

struct Value {
  std::string name;           // "" is the key's default value ("@" in the file)
  uint32_t type = 0;          // a ValueType, or any other number a hand-edited hex(n) gave
  std::vector<uint8_t> data;  // strings without their terminating NUL, dwords little-endian
};

struct Section {
  std::string path;  // below the hive's root, as first written; "" is the root itself
  std::vector<Value> values;
};

struct HiveData {
  std::vector<Section> sections;  // in file order
};

// ASCII case-insensitive equality, as names are compared.
bool sameName(std::string_view a, std::string_view b);

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* rootName(Hive hive);

struct ParseError {
  int line = 0;
  std::string message;
};

// Parses a hive file's text; false with the first fault's line when it is garbled.
// Text that is empty or only white space is an empty hive.
bool parseHive(std::string_view text, Hive hive, HiveData& out, ParseError& error);

std::string formatHive(const HiveData& data, Hive hive);

}  // namespace platform::registry::detail
