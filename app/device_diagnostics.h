// Why the tool sees no device: the hidraw nodes of the mouse and the receiver that this
// machine has, whether this user may open them, and whether the udev rule that lets them
// is installed; said as lines for the user, with what to check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace app {

inline constexpr char kUdevRuleName[] = "70-arvex-tessaro.rules";

struct HidrawNode {
  std::string node;  // "/dev/hidraw3"
  uint16_t bus = 0;  // 3 USB, 5 Bluetooth
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool accessible = false;  // this user may read and write it
};

struct DiagnosticsPlaces {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  // Where udev looks for rules, in its order.
  std::vector<std::string> ruleDirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                       "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                       "/lib/udev/rules.d"};
  // Whether this user may read and write a node (access(2) by default).
  std::function<bool(const std::string& node)> accessible;
};

// The hidraw nodes of our vendor's devices, by node name.
std::vector<HidrawNode> ScanHidrawNodes(const DiagnosticsPlaces& places = {});
// The folder holding our udev rule; empty when none does.
std::string FindUdevRule(const DiagnosticsPlaces& places = {});

// What the device is, for people: "the mouse on its cable", "the receiver" ...
std::string DescribeProduct(uint16_t bus, uint16_t product);

// The lines to show: the nodes found and what to do about them.
std::vector<std::string> DiagnosticLines(const std::vector<HidrawNode>& nodes,
                                         const std::string& ruleDir);

}  // namespace app
