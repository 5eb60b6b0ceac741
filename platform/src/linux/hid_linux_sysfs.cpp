/*
 * Reads a sysfs tree under a given root to describe hidraw nodes. For one name it follows the
 * class link to the node's directory, finds the HID device above it, and reads its report
 * descriptor and uevent fields. It then climbs to the nearest USB device, if any, to take its
 * product, serial and bcdDevice and to choose the parent path. File reads are bounded, and a
 * missing attribute reads as empty.
 */
#include "platform/src/linux/hid_linux_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/bluetooth.h"

namespace platform::hid::linux_hid {
namespace {

constexpr size_t kMaxDescriptor = 4096;  // the kernel's own limit for a report descriptor
constexpr size_t kMaxTextFile = 16384;

// Reads at most limit bytes. True means the file opened; a read error then ends it early, leaving
// whatever was read in out.
bool readFile(const std::string& path, size_t limit, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string attribute(const std::string& dir, const char* name) {
  std::string text;
  if (!readFile(dir + "/" + name, kMaxTextFile, text)) return {};
  return trimmed(text);
}

// KEY=value of a uevent file.
std::string ueventValue(const std::string& uevent, const std::string& key) {
  // KEY= matches only at the start of a line. For example, "HID_ID=0003:1234:5678" yields
  // "0003:1234:5678" for key HID_ID, and an absent key yields an empty string.
  size_t pos = 0;
  while (pos < uevent.size()) {
    size_t end = uevent.find('\n', pos);
    if (end == std::string::npos) end = uevent.size();
    if (uevent.compare(pos, key.size() + 1, key + "=") == 0) {
      return uevent.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    }
    pos = end + 1;
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat counts the link itself, even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// The path a symlink names, resolved by text so that it stays inside the tree it is in.
std::string resolveLink(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // A path that is not a link, or cannot be read, stands for itself.
  if (n <= 0) return link;
  std::string target(buf, static_cast<size_t>(n));
  if (!target.empty() && target[0] == '/') return target;
  // For example, ../../devices/x read from /sys/class/hidraw/hidraw0 becomes /sys/devices/x,
  // without touching the filesystem.
  return (std::filesystem::path(link).parent_path() / target).lexically_normal().string();
}

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::string relativeTo(const std::string& root, const std::string& path) {
  // This is a plain prefix test: with root /sys, /sys/devices/a gives /devices/a, and a path
  // outside the root is returned whole.
  if (path.compare(0, root.size(), root) == 0) return path.substr(root.size());
  return path;
}

uint16_t hex16(const std::string& text) {
  // Unparsable text gives 0, and bits above 16 are dropped.
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xFFFF);
}

}  // namespace

bool isHidrawName(const std::string& name) {
  // Accepts hidraw followed by 1 to 10 digits: hidraw0 and hidraw12 pass, while hidraw and hidrawX
  // fail.
  if (name.size() <= 6 || name.size() > 16 || name.compare(0, 6, "hidraw") != 0) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> listHidrawNames(const std::string& sysRoot) {
  std::vector<std::string> names;
  DIR* dir = ::opendir((sysRoot + "/class/hidraw").c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (isHidrawName(name)) names.push_back(name);
  }
  ::closedir(dir);
  // Shorter names sort first, so hidraw2 comes before hidraw10, as their numbers do.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

bool readHidrawNode(const std::string& sysRoot, const std::string& devRoot, const std::string& name,
                    HidrawNode& out) {
  if (!isHidrawName(name)) return false;
  const std::string classLink = sysRoot + "/class/hidraw/" + name;
  if (!exists(classLink)) return false;
  const std::string nodeDir = resolveLink(classLink);

  // The HID device is what "device" names; trees without that link nest the node under
  // the HID device, with or without the kernel's "hidraw" folder between them.
  std::string hid;
  if (exists(nodeDir + "/device")) {
    hid = resolveLink(nodeDir + "/device");
  } else {
    hid = parentOf(nodeDir);
    // For example, .../0003:1234:5678.0001/hidraw/hidraw0 climbs two levels to the HID device.
    if (std::filesystem::path(hid).filename() == "hidraw") hid = parentOf(hid);
  }

  std::string descriptor;
  // Without a readable report descriptor, the node is not described.
  if (!readFile(hid + "/report_descriptor", kMaxDescriptor, descriptor)) return false;

  HidrawNode node;
  node.name = name;
  std::string devName = ueventValue(attribute(nodeDir, "uevent"), "DEVNAME");
  // DEVNAME may come with or without /dev/; a value that is not a hidraw name falls back to the
  // sysfs name.
  if (devName.compare(0, 5, "/dev/") == 0) devName = devName.substr(5);
  node.devNode = devRoot + "/" + (isHidrawName(devName) ? devName : name);
  node.hidDevice = relativeTo(sysRoot, hid);
  node.hidId = std::filesystem::path(hid).filename().string();
  node.descriptor.assign(descriptor.begin(), descriptor.end());

  std::string hidUevent;
  readFile(hid + "/uevent", kMaxTextFile, hidUevent);
  unsigned bus = 0, vid = 0, pid = 0;
  // HID_ID holds bus, vendor and product in hex, separated by colons; all three stay 0 unless
  // every field parses.
  if (std::sscanf(ueventValue(hidUevent, "HID_ID").c_str(), "%x:%x:%x", &bus, &vid, &pid) == 3) {
    node.bus = static_cast<uint16_t>(bus);
    node.vendorId = static_cast<uint16_t>(vid);
    node.productId = static_cast<uint16_t>(pid);
  }
  node.product = ueventValue(hidUevent, "HID_NAME");
  node.serial = ueventValue(hidUevent, "HID_UNIQ");
  node.phys = ueventValue(hidUevent, "HID_PHYS");

  // The physical device: the USB device above the interface, else the HID device's parent.
  std::string physical = parentOf(hid);
  // Stops at the first usb_device ancestor and never climbs to sysRoot or above it.
  for (std::string dir = parentOf(hid); dir.size() > sysRoot.size() && dir != "/";
       dir = parentOf(dir)) {
    if (ueventValue(attribute(dir, "uevent"), "DEVTYPE") == "usb_device") {
      physical = dir;
      node.usbPort = std::filesystem::path(dir).filename().string();
      std::string product = attribute(dir, "product");
      // The USB product string replaces HID_NAME, but the USB serial is used only when HID_UNIQ
      // was empty.
      if (!product.empty()) node.product = product;
      std::string serial = attribute(dir, "serial");
      if (node.serial.empty()) node.serial = serial;
      std::string bcd = attribute(dir, "bcdDevice");
      if (!bcd.empty()) node.version = hex16(bcd);
      break;
    }
  }
  node.parentPath = relativeTo(sysRoot, physical);
  // A Bluetooth link has no USB device above it, and the HID device's parent may be shared
  // by every such link (uhid): its identity is the pair of addresses, which also stays the
  // same when the device reconnects.
  bluetooth::HidLink link;
  // Only when both the serial and the phys field normalise as addresses does this replace the
  // parent path found above.
  if (node.bus == kBusBluetooth && bluetooth::normaliseAddress(node.serial, link.address) &&
      bluetooth::normaliseAddress(node.phys, link.radioAddress)) {
    node.parentPath = bluetooth::hidPhysicalId(link.radioAddress, link.address);
  }
  out = std::move(node);
  return true;
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    // Only A to Z change; every other byte stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string hexDump(const uint8_t* data, size_t size, size_t maxBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t shown = std::min(size, maxBytes);
  out.reserve(shown * 3 + 24);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  // Two hex digits per byte, separated by spaces: 3 bytes with maxBytes 2 give "01 02 ... (3
  // bytes)".
  if (shown < size) out += " ... (" + std::to_string(size) + " bytes)";
  return out;
}

}  // namespace platform::hid::linux_hid
