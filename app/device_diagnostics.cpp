/*
 * Looks through the hidraw class in sysfs for nodes whose HID uevent names our vendor and one of
 * the mouse or receiver products, records each node's bus and whether this user may read and write
 * it, and turns those facts into lines for the user. ScanHidrawNodes and FindUdevRule only gather;
 * DiagnosticLines only words what it is given, so the caller passes it both results.
 * DiagnosticsPlaces lets the sysfs, dev and rule folders and the access check be pointed
 * elsewhere.
 */
#include "app/device_diagnostics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/usb_ids.h"

namespace app {
namespace {

namespace ids = platform::usb_ids;

constexpr uint16_t kBusUsb = 3;
constexpr uint16_t kBusBluetooth = 5;

// Accepts the mouse on its cable, in its bootloader and over Bluetooth, the receiver's bootloader,
// and any product isReceiverPid accepts; any other product of the vendor is skipped.
bool IsOurProduct(uint16_t product) {
  return product == ids::kMousePid || product == ids::kMouseBootloaderPid ||
         product == ids::kMouseBlePid || product == ids::kReceiverBootloaderPid ||
         ids::isReceiverPid(product);
}

// Four uppercase hex digits, zero padded: 0x1A2 gives "01A2". A uint16_t never needs more than
// four, so the eight-byte buffer always has room for them and the terminator.
std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

}  // namespace

std::vector<HidrawNode> ScanHidrawNodes(const DiagnosticsPlaces& places) {
  std::vector<HidrawNode> nodes;
  const std::string classDir = places.sysfs + "/class/hidraw";
  DIR* dir = ::opendir(classDir.c_str());
  // With no hidraw class folder the list is empty, which DiagnosticLines reports as no device
  // present.
  if (dir == nullptr) return nodes;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Skips "." and ".." and any entry whose name does not begin with hidraw.
    if (name.rfind("hidraw", 0) != 0) continue;
    // The HID device's uevent: HID_ID=bus:vendor:product, each in hexadecimal.
    std::ifstream uevent(classDir + "/" + name + "/device/uevent");
    std::string line;
    unsigned bus = 0, vendor = 0, product = 0;
    bool parsed = false;
    // Only a line with all three colon-separated fields counts; a shorter or malformed HID_ID line
    // is passed over and the search goes on.
    while (std::getline(uevent, line)) {
      if (line.rfind("HID_ID=", 0) == 0 &&
          std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3) {
        parsed = true;
        break;
      }
    }
    // A node whose uevent cannot be read or has no usable HID_ID is left out, as is any other
    // vendor.
    if (!parsed || vendor != ids::kVendorId || !IsOurProduct(static_cast<uint16_t>(product))) {
      continue;
    }
    HidrawNode node;
    node.node = places.dev + "/" + name;
    node.bus = static_cast<uint16_t>(bus);
    node.vendor = static_cast<uint16_t>(vendor);
    node.product = static_cast<uint16_t>(product);
    // access(2) checks against the real user, and both read and write must be allowed; a test can
    // swap in its own check.
    node.accessible = places.accessible ? places.accessible(node.node)
                                        : ::access(node.node.c_str(), R_OK | W_OK) == 0;
    nodes.push_back(std::move(node));
  }
  ::closedir(dir);
  // readdir gives no order; sorting by path makes the list stable, though by plain string order,
  // so hidraw10 comes before hidraw2.
  std::sort(nodes.begin(), nodes.end(),
            [](const HidrawNode& a, const HidrawNode& b) { return a.node < b.node; });
  return nodes;
}

// The first folder in ruleDirs that holds the rule file wins, and the folder is returned, not the
// file's path.
std::string FindUdevRule(const DiagnosticsPlaces& places) {
  for (const std::string& dir : places.ruleDirs) {
    if (::access((dir + "/" + kUdevRuleName).c_str(), F_OK) == 0) return dir;
  }
  return {};
}

std::string DescribeProduct(uint16_t bus, uint16_t product) {
  // Bluetooth is tested first, so a mouse product reported on bus 5 is still described as over
  // Bluetooth; the last line covers receiver products other than kReceiverPid.
  if (bus == kBusBluetooth || product == ids::kMouseBlePid) return "the mouse over Bluetooth";
  if (product == ids::kMousePid) return "the mouse on its cable";
  if (product == ids::kMouseBootloaderPid) return "the mouse in its bootloader";
  if (product == ids::kReceiverPid) return "the receiver";
  if (product == ids::kReceiverBootloaderPid) return "the receiver in its bootloader";
  return "a receiver of another kind";
}

std::vector<std::string> DiagnosticLines(const std::vector<HidrawNode>& nodes,
                                         const std::string& ruleDir) {
  std::vector<std::string> lines;
  // With nothing found the answer is this single line and nothing more.
  if (nodes.empty()) {
    lines.push_back("No hidraw device of the Arvex Tessaro's mouse or receiver (USB vendor " +
                    Hex4(ids::kVendorId) +
                    ") is present. Check that the receiver is plugged directly into a USB port, "
                    "that the mouse is connected with its USB data cable and turned on; "
                    "'lsusb -d " +
                    Hex4(ids::kVendorId) + ":' lists what the system sees.");
    return lines;
  }
  bool blocked = false;
  bool cable = false;
  bool bluetooth = false;
  for (const HidrawNode& node : nodes) {
    lines.push_back(node.node + ": " + DescribeProduct(node.bus, node.product) + " (" +
                    Hex4(node.vendor) + ":" + Hex4(node.product) + "), " +
                    (node.accessible ? "readable and writable" : "NOT readable and writable") +
                    " by this user");
    blocked = blocked || !node.accessible;
    // Only a mouse or its bootloader on the USB bus counts as being on its cable.
    if (node.bus == kBusUsb &&
        (node.product == ids::kMousePid || node.product == ids::kMouseBootloaderPid)) {
      cable = true;
    }
    if (node.bus == kBusBluetooth || node.product == ids::kMouseBlePid) bluetooth = true;
  }
  // The Bluetooth advice is given only when no cable node was found beside it.
  if (bluetooth && !cable) {
    lines.push_back(
        "The mouse is connected over Bluetooth only: the update needs it on its USB data cable.");
  }
  if (blocked) {
    // One advice line covers every blocked node; its wording depends on whether the rule was found
    // anywhere.
    if (ruleDir.empty()) {
      lines.push_back(std::string("This user may not open the devices: install the udev rule ") +
                      kUdevRuleName +
                      " (the package installs it; in the source it is resources/udev/), e.g. "
                      "'sudo install -m 644 resources/udev/" +
                      kUdevRuleName +
                      " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm "
                      "trigger', then plug the devices in again.");
    } else {
      lines.push_back(std::string("The udev rule ") + kUdevRuleName + " is installed in " +
                      ruleDir +
                      " but the devices have not taken it yet: run 'sudo udevadm control "
                      "--reload && sudo udevadm trigger' or plug them in again, and run the tool "
                      "from a local desktop session (the rule gives access to the logged-in "
                      "user's seat).");
    }
  }
  return lines;
}

}  // namespace app
