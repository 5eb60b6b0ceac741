/*
 * Builds an emulated sysfs tree through umockdev: each added node becomes a USB device record,
 * written once per USB name, a USB interface, a HID device carrying its report descriptor as hex,
 * and a hidraw node, all added from one text block. The paths added per USB device are kept in
 * order so unplug can remove them deepest first, and deviceFd gives the test's end of a /dev node,
 * which hangUp swaps for /dev/null.
 */
#include "tests/linux/hidraw_testbed.h"

#include <fcntl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace arvex_test {

HidrawTestbed::HidrawTestbed() : testbed_(umockdev_testbed_new()) {}

HidrawTestbed::~HidrawTestbed() {
  g_object_unref(testbed_);
}

std::string HidrawTestbed::addNode(const NodeSpec& s) {
  char buf[64];
  std::string usb = "/devices/" + s.usbName;
  std::string text;
  // insert().second is true only the first time a USB name is seen, so a second interface on the
  // same name reuses the existing device record.
  if (usbDevices_.insert(s.usbName).second) {
    std::snprintf(buf, sizeof buf, "A: idVendor=%04x\nA: idProduct=%04x\n", s.vendorId,
                  s.productId);
    text += "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + buf +
            "A: product=" + s.product + "\nA: bcdDevice=0302\n";
    if (!s.serial.empty()) text += "A: serial=" + s.serial + "\n";
    text += "\n";
  }
  std::string intf = usb + "/" + s.usbName + ":1." + std::to_string(s.interfaceNumber);
  text += "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
  std::string hid = intf + "/" + s.hidId;
  // The ids are written as 8 hex digits, so 0x1209 becomes 00001209.
  std::snprintf(buf, sizeof buf, "E: HID_ID=0003:%08X:%08X\n", s.vendorId, s.productId);
  std::string hex;
  for (uint8_t b : s.descriptor) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hex += h;
  }
  text += "P: " + hid + "\nE: SUBSYSTEM=hid\n" + buf + "E: HID_NAME=Kestova " + s.product +
          "\nE: HID_UNIQ=" + s.serial + "\nH: report_descriptor=" + hex + "\n\n";
  std::string name = "hidraw" + std::to_string(s.number);
  std::string node = hid + "/hidraw/" + name;
  // The N: line, which makes the /dev node, is written only when devNode is set.
  text += "P: " + node + (s.devNode ? "\nN: " + name : std::string()) +
          "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + name +
          "\nA: dev=241:" + std::to_string(s.number) + "\n\n";
  // Record order is USB device (once), interface, HID device, node, which unplug walks backwards.
  auto& paths = added_[s.usbName];
  if (paths.empty()) paths.push_back(usb);
  for (const auto& p : {intf, hid, node}) paths.push_back(p);
  GError* error = nullptr;
  // A text block umockdev rejects throws, carrying its error message.
  if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev: " + message);
  }
  // Reports are bytes, not text: no line discipline on the emulated node.
  int fd = s.devNode ? deviceFd(s.number) : -1;
  termios t{};
  if (fd >= 0 && tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return "/sys" + node;
}

void HidrawTestbed::uevent(const std::string& syspath, const char* action) {
  umockdev_testbed_uevent(testbed_, syspath.c_str(), action);
}

void HidrawTestbed::unplug(const std::string& usbName) {
  auto& paths = added_[usbName];
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    umockdev_testbed_remove_device(testbed_, ("/sys" + *it).c_str());
  }
  paths.clear();
  usbDevices_.erase(usbName);
}

int HidrawTestbed::deviceFd(int number) {
  return umockdev_testbed_get_dev_fd(testbed_, ("/dev/hidraw" + std::to_string(number)).c_str());
}

void HidrawTestbed::hangUp(int number) {
  int fd = deviceFd(number);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The testbed keeps (and later closes) the descriptor number; the pty master behind it
  // goes away now.
  ::dup2(null, fd);
  ::close(null);
}

}  // namespace arvex_test
