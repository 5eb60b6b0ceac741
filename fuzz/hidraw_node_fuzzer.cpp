// What a hidraw node tells us comes from the kernel and, behind it, from the device: the
// uevent texts and attributes in sysfs, the report descriptor, and the reports themselves.
// This target builds a sysfs tree from the input, lists and opens the node through the
// Linux backend, and feeds the rest of the input to the open collections as reports through
// a socket that keeps them apart as hidraw does.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/hid_linux.h"
#include "platform/src/linux/hid_linux_descriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::hid;

std::string g_root;

const char* kUsb = "devices/pci0000:00/usb1/1-1";
const char* kHid = "devices/pci0000:00/usb1/1-1/1-1:1.0/0003:1209:A7E0.0001";

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void makeTree() {
  char tmpl[] = "/tmp/arvex-fuzz-sysfs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  fs::create_directories(g_root + "/class/hidraw");
  fs::create_directories(g_root + "/" + kHid + "/hidraw/hidraw0");
  fs::create_symlink("../../" + std::string(kHid) + "/hidraw/hidraw0",
                     g_root + "/class/hidraw/hidraw0");
  fs::create_directory_symlink("../..", g_root + "/" + kHid + "/hidraw/hidraw0/device");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeTree();
  std::atexit([] { fs::remove_all(g_root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string usb = g_root + "/" + kUsb;
  const std::string hid = g_root + "/" + kHid;
  writeFile(usb + "/uevent", "DEVTYPE=usb_device\n" + in.ConsumeRandomLengthString(200));
  writeFile(usb + "/product", in.ConsumeRandomLengthString(100));
  writeFile(usb + "/serial", in.ConsumeRandomLengthString(100));
  writeFile(usb + "/bcdDevice", in.ConsumeRandomLengthString(16));
  writeFile(hid + "/uevent", in.ConsumeRandomLengthString(400));
  writeFile(hid + "/hidraw/hidraw0/uevent", in.ConsumeRandomLengthString(100));
  writeFile(hid + "/report_descriptor", in.ConsumeRandomLengthString(600));

  int peer = -1;
  linux_hid::LinuxHidOptions options;
  options.sysRoot = g_root;
  options.devRoot = g_root + "/dev";
  options.hotplug = false;
  options.openNode = [&peer](const std::string&, int) {
    int fds[2];
    // The node's end reads without blocking, as the backend opens a node; the device's
    // end blocks while the socket is full, so that every report reaches the reader.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
    peer = fds[1];
    return fds[0];
  };
  auto backend = linux_hid::makeLinuxHidBackend(options);
  std::vector<CollectionInfo> list;
  if (backend->enumerate(list) != kErrorSuccess) std::abort();

  std::vector<std::pair<std::unique_ptr<Device>, Caps>> open;
  for (const CollectionInfo& info : list) {
    std::unique_ptr<Device> device;
    if (backend->open(info.path, device) == kErrorSuccess) {
      open.emplace_back(std::move(device), info.caps);
    }
  }
  if (open.empty()) return 0;

  // The device speaks: every report as one packet, then it goes away.
  while (in.remaining_bytes() > 0) {
    std::string report = in.ConsumeRandomLengthString(linux_hid::kMaxReportLength + 8);
    if (report.empty()) continue;  // hidraw never delivers an empty report
    ssize_t n = ::send(peer, report.data(), report.size(), MSG_NOSIGNAL);
    (void)n;
  }
  ::close(peer);

  for (auto& [device, caps] : open) {
    if (caps.inputReportByteLength > linux_hid::kMaxReportLength) std::abort();
    std::vector<uint8_t> report;
    uint32_t status;
    while ((status = device->read(report, std::chrono::seconds(5))) == kErrorSuccess) {
      // Each report is padded to its collection's input length, and no further.
      if (report.size() != caps.inputReportByteLength) std::abort();
    }
    if (status != kErrorDeviceNotConnected) std::abort();
    std::vector<uint8_t> out(caps.outputReportByteLength, 0);
    if (!out.empty()) device->write(out, std::chrono::milliseconds(100));
  }
  return 0;
}
