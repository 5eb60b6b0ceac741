#include <cstdio>
#include <cstring>

#include "app/version.h"

namespace {

const char kUsage[] =
    "Usage: arvex-firmware-update [OPTION]...\n"
    "Brings the Arvex Tessaro mouse and its USB receiver to firmware package " ARVEX_PACKAGE_VERSION
    ".\n"
    "\n"
    "  --help       show this help and exit\n"
    "  --version    show the package version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("arvex-firmware-update %s\n", ARVEX_PACKAGE_VERSION);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
