#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sync.h"

namespace platform {
namespace {

// Escaped names longer than this are shortened and hashed, so that "mutex." or "event."
// plus the name always fits in NAME_MAX.
constexpr size_t kMaxSafeName = 200;
constexpr size_t kKeptPrefix = 120;

bool isSafe(char c, size_t pos) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '_') return true;
  return c == '.' && pos > 0;  // a leading dot would hide the file or spell "." / ".."
}

std::string sha256Hex(const std::string& text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char buf[3];
  for (uint8_t b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string safeObjectName(const std::string& name) {
  // Percent-escaping keeps the map injective ('%' itself is escaped). The hashed form
  // carries a '#', which no escaped name contains, so the two forms never meet.
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isSafe(c, i)) {
      out += c;
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  if (out.size() > kMaxSafeName) out = out.substr(0, kKeptPrefix) + "#" + sha256Hex(name);
  return out;
}

std::string runtimeDir() {
  std::string dir;
  if (const char* own = envValue("ARVEX_RUNTIME_DIR")) {
    dir = own;
  } else if (const char* xdg = envValue("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    dir = std::string(xdg) + "/arvex";
  } else {
    dir = "/tmp/arvex-" + std::to_string(::geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; nobody else can have replaced our new folder
    // in a sticky or private parent, and the check below catches it if so.
    ::chmod(dir.c_str(), 0700);
  } else if (errno != EEXIST) {
    return {};
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;  // also a symbolic link, which lstat does not follow
    return {};
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    errno = EPERM;
    return {};
  }
  return dir;
}

}  // namespace platform
