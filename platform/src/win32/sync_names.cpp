// Kernel object names, with the test prefix that keeps parallel test processes apart.
#include <string>

#include "platform/src/win32/env.h"
#include "platform/sync.h"

namespace platform {
namespace {

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= s.size()) return false;
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::string objectName(const std::string& name) {
  const auto prefix = win32::envValue("ARVEX_OBJECT_PREFIX");
  if (!prefix) return name;
  // The namespace part must stay first: the kernel reads it as a folder of its object tree.
  for (const char* ns : {"Global\\", "Local\\"}) {
    if (startsWithNoCase(name, ns)) {
      const size_t n = std::char_traits<char>::length(ns);
      return name.substr(0, n) + *prefix + name.substr(n);
    }
  }
  return *prefix + name;
}

}  // namespace platform
