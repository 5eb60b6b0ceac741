// What sysfs tells about hidraw nodes: the node's device file, its HID device, the physical
// device above it, the ids and strings, and the raw report descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::hid::linux_hid {

struct HidrawNode {
  std::string name;        // "hidraw3"
  std::string devNode;     // "/dev/hidraw3"
  std::string hidDevice;   // sysfs path of the HID device, relative to the sysfs root
  std::string hidId;       // its name, e.g. "0003:1209:A7E0.0005": new for every plug
  std::string parentPath;  // sysfs path of the physical device, relative to the sysfs root
  std::string usbPort;     // the USB device's name in sysfs, its port path ("1-2.3")
  uint16_t bus = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t version = 0;
  std::string product;
  std::string serial;
  std::string phys;
  std::vector<uint8_t> descriptor;
};

// The hidraw node names under <sysRoot>/class/hidraw, in numeric order. Names that are not
// "hidraw" followed by digits are skipped.
std::vector<std::string> listHidrawNames(const std::string& sysRoot);

// Reads one node; false when it is not (or no longer) there or has no readable descriptor.
bool readHidrawNode(const std::string& sysRoot, const std::string& devRoot, const std::string& name,
                    HidrawNode& out);

bool isHidrawName(const std::string& name);

// Lower-cases ASCII letters only, so that UTF-8 sequences pass through unchanged.
std::string asciiLower(std::string text);

// "10 ff 00 …" of at most `maxBytes` bytes, with the total length when cut.
std::string hexDump(const uint8_t* data, size_t size, size_t maxBytes = 32);

}  // namespace platform::hid::linux_hid
