/*
 * Decodes BlueZ reply bodies from an sd-bus message into the model's Value, Props and Interfaces
 * types. The readers nest: readObjects reads a{oa{sa{sv}}} and hands each entry's body to
 * readInterfaces, which hands each entry to readProps, which calls readVariant for every value.
 * Each dictionary reader enters its array, loops while entering the next dict entry succeeds, and
 * exits at the end. A negative return is passed straight up, leaving the read position inside
 * whatever containers were entered. readVariant chooses by the variant's signature between
 * readInteger, readStrings and readBytes, and skips any other type.
 */
#include "platform/src/linux/bluetooth_bluez_message.h"

#include <cstring>

namespace platform::bluetooth::bluez {
namespace {

// Widens any integer type readVariant accepts to int64_t. The default case is reached only for
// 't', whose value is cast to int64_t.
int readInteger(sd_bus_message* m, char type, int64_t& out) {
  union {
    uint8_t y;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
  } v{};
  // The union is zeroed first and is as large as the widest type, so sd-bus can write whichever
  // member the type code names.
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return r;
  switch (type) {
    case 'y':
      out = v.y;
      break;
    case 'n':
      out = v.n;
      break;
    case 'q':
      out = v.q;
      break;
    case 'i':
      out = v.i;
      break;
    case 'u':
      out = v.u;
      break;
    case 'x':
      out = v.x;
      break;
    default:
      out = static_cast<int64_t>(v.t);
  }
  return r;
}

}  // namespace

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // A zero from peek means the enclosing container has ended; since an array was expected, that
  // counts as malformed.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if (type != 'a' || contents == nullptr ||
      (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
    return -EBADMSG;
  }
  // Both 's' and 'o' elements read as a const char*, so one loop serves either.
  const char element = contents[0];
  r = sd_bus_message_enter_container(m, 'a', contents);
  if (r < 0) return r;
  // Cleared only after the array has been entered. A failure partway through the elements leaves
  // out partly filled.
  out.clear();
  const char* s = nullptr;
  while ((r = sd_bus_message_read_basic(m, element, &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readBytes(sd_bus_message* m, std::vector<uint8_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.assign(bytes, bytes + size);
  // Returns 1 even for an empty array, so callers see success rather than an end-of-container
  // zero.
  return 1;
}

int readVariant(sd_bus_message* m, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if (type != 'v' || contents == nullptr) return -EBADMSG;
  const std::string signature = contents;
  r = sd_bus_message_enter_container(m, 'v', contents);
  if (r < 0) return r;
  if (signature == "b") {
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    // sd-bus reads a 'b' into an int, so it is narrowed to bool here.
    out = b != 0;
  } else if (signature == "s" || signature == "o") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, signature[0], &s);
    out = std::string(s != nullptr ? s : "");
  } else if (signature.size() == 1 && std::strchr("ynqiuxt", signature[0]) != nullptr) {
    int64_t n = 0;
    r = readInteger(m, signature[0], n);
    out = n;
  } else if (signature == "as" || signature == "ao") {
    std::vector<std::string> strings;
    r = readStrings(m, strings);
    out = std::move(strings);
  } else if (signature == "ay") {
    std::vector<uint8_t> bytes;
    r = readBytes(m, bytes);
    out = std::move(bytes);
  } else {
    // Steps past a value of any other signature so the container can still be exited; monostate
    // marks it as empty.
    r = sd_bus_message_skip(m, contents);
    out = std::monostate{};
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readProps(sd_bus_message* m, Props& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // A zero from entering the next entry means the array has ended, which ends the loop with r at
  // zero.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    Value value;
    r = readVariant(m, value);
    if (r < 0) return r;
    // A name that appears twice keeps its last value.
    out[name] = std::move(value);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  // Catches a failure from the entering call that ended the loop.
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readInterfaces(sd_bus_message* m, Interfaces& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    Props props;
    r = readProps(m, props);
    if (r < 0) return r;
    out[name] = std::move(props);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readObjects(sd_bus_message* m, std::map<std::string, Interfaces>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    r = sd_bus_message_read_basic(m, 'o', &path);
    if (r < 0) return r;
    Interfaces interfaces;
    r = readInterfaces(m, interfaces);
    if (r < 0) return r;
    // The path read as an object path becomes a plain string key.
    out[path] = std::move(interfaces);
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace platform::bluetooth::bluez
