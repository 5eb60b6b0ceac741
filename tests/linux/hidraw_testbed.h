// An emulated sysfs tree with hidraw nodes (umockdev), for tests that run under
// umockdev-wrapper.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace arvex_test {

struct NodeSpec {
  int number = 0;                             // hidrawN
  std::string hidId = "0003:1209:A7E0.0001";  // new for every plug
  std::string usbName = "1-2";
  int interfaceNumber = 0;
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0xA7E0;
  std::string product = "Arvex Tessaro";
  std::string serial;
  std::vector<uint8_t> descriptor;
  // umockdev cannot make a node of the same name twice: a re-plug on hidrawN gets sysfs only.
  bool devNode = true;
};

class HidrawTestbed {
 public:
  HidrawTestbed();
  ~HidrawTestbed();
  HidrawTestbed(const HidrawTestbed&) = delete;
  HidrawTestbed& operator=(const HidrawTestbed&) = delete;

  // Adds the USB device (once), its interface, the HID device and the node; returns the
  // node's sysfs path.
  std::string addNode(const NodeSpec& spec);
  void uevent(const std::string& syspath, const char* action);
  // Removes the USB device with everything added under it, deepest first.
  void unplug(const std::string& usbName);
  // The test's end of /dev/hidrawN (owned by the testbed).
  int deviceFd(int number);
  // Hangs the node up as an unplug does: the reader sees the end of the stream.
  void hangUp(int number);

 private:
  UMockdevTestbed* testbed_;
  std::set<std::string> usbDevices_;
  std::map<std::string, std::vector<std::string>> added_;  // by USB device, in order
};

}  // namespace arvex_test
