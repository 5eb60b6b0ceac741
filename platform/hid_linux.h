// The hidraw backend of platform::hid: collections from sysfs and our descriptor parser,
// hot-plug from a libudev monitor, reads and writes on /dev/hidraw*. makeSystemBackend()
// gives the one for this machine; this header is for callers that need it on another
// sysfs tree or without hot-plug (tools, tests).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/hid.h"

namespace platform::hid::linux_hid {

// The name of the udev rule that gives the logged-in user access to the vendor's nodes.
inline constexpr const char* kUdevRulePath = "/etc/udev/rules.d/70-arvex-tessaro.rules";

struct LinuxHidOptions {
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
  bool hotplug = true;  // listen to udev for arrivals and removals
  // Opens a device node like open(2) (returns -1 and sets errno); tests replace it.
  std::function<int(const std::string& path, int flags)> openNode;
};

std::shared_ptr<Backend> makeLinuxHidBackend(LinuxHidOptions options = {});

}  // namespace platform::hid::linux_hid
