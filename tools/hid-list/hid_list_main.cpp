// Lists the HID collections that hidraw offers, as the update tool sees them: path, USB
// ids, usage page and usage, report ids and report lengths (with the id byte).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/hid.h"
#include "platform/hid_linux.h"

namespace {

void usage(FILE* out) {
  std::fputs(
      "Usage: arvex-hid-list [--all] [--sysfs-root DIR]\n"
      "Lists the vendor-defined HID collections (usage pages 0xFF00 and above) of this\n"
      "machine.\n"
      "  --all              list every collection, not only the vendor-defined ones\n"
      "  --sysfs-root DIR   read the sysfs tree under DIR instead of /sys\n",
      out);
}

// The report ids of every kind, once each.
std::string ids(const platform::hid::Caps& caps) {
  std::vector<uint8_t> list = caps.inputReportIds();
  for (const auto& more : {caps.outputReportIds(), caps.featureReportIds()}) {
    list.insert(list.end(), more.begin(), more.end());
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::string text;
  for (uint8_t id : list) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s0x%02x", text.empty() ? "" : ",", id);
    text += buf;
  }
  return text.empty() ? "-" : text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace hid = platform::hid;
  hid::linux_hid::LinuxHidOptions options;
  options.hotplug = false;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--sysfs-root") == 0 && i + 1 < argc) {
      options.sysRoot = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  auto backend = hid::linux_hid::makeLinuxHidBackend(options);
  std::vector<hid::CollectionInfo> list;
  if (uint32_t error = backend->enumerate(list)) {
    std::fprintf(stderr, "arvex-hid-list: %s\n", hid::errorText(error));
    return 1;
  }
  int shown = 0;
  for (const auto& c : list) {
    if (!all && c.caps.usagePage < 0xFF00) continue;
    ++shown;
    std::printf("%s  %04x:%04x  usage %04x:%04x  ids %s  in %u out %u feature %u  \"%s\"\n",
                c.path.c_str(), c.attributes.vendorId, c.attributes.productId, c.caps.usagePage,
                c.caps.usage, ids(c.caps).c_str(), c.caps.inputReportByteLength,
                c.caps.outputReportByteLength, c.caps.featureReportByteLength, c.product.c_str());
  }
  if (shown == 0) {
    std::printf(all ? "No HID collections found.\n" : "No vendor HID collections found.\n");
  }
  return 0;
}
