// The hidraw backend against emulated sysfs trees, uevents and /dev/hidraw nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/debugout.h"
#include "platform/hid_linux.h"
#include "platform/sync.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/linux/descriptors.h"
#include "tests/linux/hidraw_testbed.h"
#include "tests/support/wait.h"

namespace platform::hid::linux_hid {
namespace {

using namespace std::chrono_literals;
using arvex_test::HidrawTestbed;
using arvex_test::NodeSpec;

// Each test gets its own folder under one base folder per process, with the home, config, runtime
// and registry variables pointed at it, and a fresh emulated sysfs tree; TearDown stops log
// capture, drops the tree and then deletes the folder.
class HidrawBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to an emulated node whose far end is gone fails with an error
    // instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    // glib keeps the first TMPDIR it saw, so the process keeps one base folder.
    static const std::string* base = [] {
      // mkdtemp fills in the XXXXXX in place; if it fails the lambda yields null, and since the
      // static is set only once, the assertion below fails this and every later test.
      char tmpl[] = "/tmp/arvex-hidraw-XXXXXX";
      if (!mkdtemp(tmpl)) return static_cast<std::string*>(nullptr);
      auto* dir = new std::string(tmpl);  // outlives the exit handler
      setenv("TMPDIR", dir->c_str(), 1);
      // The handler captures nothing: it reaches the folder through the static pointer, which has
      // been assigned by the time the process exits.
      std::atexit([] { std::filesystem::remove_all(*base); });
      return dir;
    }();
    ASSERT_NE(base, nullptr);
    // A subfolder per test, so TearDown's remove_all clears only this test's files and the base
    // folder stays for the next test.
    std::string tmpl = *base + "/test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // Files the code under test finds through these variables land inside the test folder.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "ARVEX_REGISTRY_DIR",
                            "ARVEX_RUNTIME_DIR"}) {
      setenv(var, tmp_.c_str(), 1);
    }
    testbed_ = std::make_unique<HidrawTestbed>();
  }
  void TearDown() override {
    // Capture is dropped before the tree goes, so nothing logged while the emulated devices are
    // removed reaches a callback that captured a finished test's locals.
    debugout::setCaptureForTesting({});
    testbed_.reset();
    std::filesystem::remove_all(tmp_);
  }

  // Adds one node whose interface number equals its node number and whose serial is "SN" plus that
  // number, and returns the node's sysfs path; devNode false adds only the sysfs entries, for a
  // re-plug on a node number already used.
  std::string add(int number, const std::vector<uint8_t>& descriptor,
                  std::string hidId = "0003:1209:A7E0.0001", std::string usb = "1-2",
                  bool devNode = true) {
    NodeSpec s;
    s.devNode = devNode;
    s.number = number;
    s.hidId = std::move(hidId);
    s.usbName = std::move(usb);
    s.interfaceNumber = number;
    s.serial = "SN" + std::to_string(number);
    s.descriptor = descriptor;
    // The product id comes from the hid id's third field: for "0003:1209:A7E8.0002", substr(10, 4)
    // is "A7E8", so productId is 0xA7E8.
    s.productId = static_cast<uint16_t>(std::stoul(s.hidId.substr(10, 4), nullptr, 16));
    return testbed_->addNode(s);
  }

  std::string tmp_;
  std::unique_ptr<HidrawTestbed> testbed_;
};

// Options with hot-plug off, for tests that only list and open and subscribe to nothing.
LinuxHidOptions noHotplug() {
  LinuxHidOptions options;
  options.hotplug = false;
  return options;
}

// Collects hot-plug events and waits for them.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<HotplugEvent> events;
  HotplugCallback callback() {
    return [this](const HotplugEvent& e) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Waits up to five seconds for at least count events in all; returns false on timeout, which
  // some tests take as a sign that umockdev delivers no uevents here.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= count; });
  }
};

// Returns the index-th collection whose path starts with prefix, counting only matching paths, or
// null if there are fewer; rfind(prefix, 0) == 0 is the starts-with test, and seen++ runs only
// after it matched.
const CollectionInfo* find(const std::vector<CollectionInfo>& list, const std::string& prefix,
                           size_t index) {
  size_t seen = 0;
  for (const auto& c : list) {
    if (c.path.rfind(prefix, 0) == 0 && seen++ == index) return &c;
  }
  return nullptr;
}

// Six nodes give seven collections: hidraw0's descriptor holds two and each other node one, as the
// rows below list.
TEST_F(HidrawBackendTest, EnumeratesEveryCollectionOfTheTableWithLengthsAndPaths) {
  add(0, arvex_test::kMouseVendor);
  add(1, arvex_test::kPageFF43, "0003:1209:A7E8.0002", "1-3");
  add(2, arvex_test::kNoReportIds, "0003:1209:A7EB.0003", "1-4");
  add(3, arvex_test::kTwoOutputReports, "0003:1209:A7EC.0004", "1-5");
  add(4, arvex_test::kBootloader, "0003:1209:A7EF.0005", "1-6");
  add(5, arvex_test::kBootMouse, "0003:1209:A7ED.0006", "1-2");  // a second interface of 1-2
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), kErrorSuccess);
  ASSERT_EQ(list.size(), 7u);

  // Expected usage page, usage and input and output report lengths per collection; hidraw3's
  // lengths differ and hidraw5's output length is 0, so input and output are checked apart.
  struct Row {
    const char* node;
    size_t index;
    uint16_t page, usage, in, out;
  } rows[] = {{"hidraw:hidraw0:", 0, 0xFF00, 1, 7, 7},
              {"hidraw:hidraw0:", 1, 0xFF00, 2, 20, 20},
              {"hidraw:hidraw1:", 0, 0xFF43, 0x302, 20, 20},
              {"hidraw:hidraw2:", 0, 0xFF00, 1, 64, 64},
              {"hidraw:hidraw3:", 0, 0xFF00, 1, 7, 20},
              {"hidraw:hidraw4:", 0, 0xFFB0, 1, 33, 33},
              {"hidraw:hidraw5:", 0, 1, 2, 4, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.node) + std::to_string(r.index));
    const CollectionInfo* c = find(list, r.node, r.index);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->caps.usagePage, r.page);
    EXPECT_EQ(c->caps.usage, r.usage);
    EXPECT_EQ(c->caps.inputReportByteLength, r.in);
    EXPECT_EQ(c->caps.outputReportByteLength, r.out);
    EXPECT_EQ(c->bus, kBusUsb);
    EXPECT_EQ(c->attributes.vendorId, 0x1209);
  }
  const CollectionInfo* a = find(list, "hidraw:hidraw0:", 0);
  const CollectionInfo* b = find(list, "hidraw:hidraw0:", 1);
  const CollectionInfo* other = find(list, "hidraw:hidraw5:", 0);
  // Two collections of one node differ in path and instance id but share the parent, which is the
  // USB device, so hidraw5 as a second interface on 1-2 shares it too.
  EXPECT_NE(a->path, b->path);
  EXPECT_NE(a->instanceId, b->instanceId);
  EXPECT_EQ(a->parentId, b->parentId);      // one physical device
  EXPECT_EQ(a->parentId, other->parentId);  // two interfaces of one USB device
  EXPECT_EQ(a->parentId, "/devices/1-2");
  EXPECT_EQ(a->port, "1-2");  // the USB device's port path: the same for its bootloader
  EXPECT_EQ(other->port, a->port);
  EXPECT_EQ(a->attributes.productId, 0xA7E0);
  EXPECT_EQ(a->attributes.versionNumber, 0x0302);
  EXPECT_EQ(a->product, "Arvex Tessaro");
  EXPECT_EQ(a->serial, "SN0");
  EXPECT_EQ(find(list, "hidraw:hidraw4:", 0)->attributes.productId, 0xA7EF);

  // Listing again keeps the paths; a path that does not exist is not opened.
  std::vector<CollectionInfo> again;
  backend->enumerate(again);
  ASSERT_EQ(again.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(again[i].path, list[i].path);
  std::unique_ptr<Device> device;
  EXPECT_EQ(backend->open("hidraw:hidraw0:999:0", device), kErrorFileNotFound);
  // This path carries a ".." in the node name; like the stale numbers around it, it is refused as
  // not found.
  EXPECT_EQ(backend->open("hidraw:../../x:1:0", device), kErrorFileNotFound);
  EXPECT_EQ(backend->open("hidraw:hidraw0:1:7", device), kErrorFileNotFound);
}

// Unplug empties the listing; the re-plug uses a new hid id on the same USB name, and the listing
// gives fresh paths while the old ones report kErrorFileNotFound.
TEST_F(HidrawBackendTest, ReplugGivesNewPathsAndOldOnesStopOpening) {
  std::string node = add(0, arvex_test::kMouseVendor);
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> before, after;
  backend->enumerate(before);
  ASSERT_EQ(before.size(), 2u);
  testbed_->unplug("1-2");
  std::vector<CollectionInfo> gone;
  backend->enumerate(gone);
  EXPECT_TRUE(gone.empty());
  // devNode false: umockdev cannot make /dev/hidraw0 a second time, and the listing needs only the
  // sysfs entries.
  add(0, arvex_test::kMouseVendor, "0003:1209:A7E0.0007", "1-2", false);
  backend->enumerate(after);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0].path, before[0].path);
  EXPECT_NE(after[1].path, before[1].path);
  std::unique_ptr<Device> device;
  EXPECT_EQ(backend->open(before[0].path, device), kErrorFileNotFound);
  EXPECT_EQ(backend->open(before[1].path, device), kErrorFileNotFound);
}

TEST_F(HidrawBackendTest, AddAndRemoveUeventsAnnounceEveryCollectionOfTheNode) {
  auto backend = makeLinuxHidBackend();
  Recorder rec;
  uint64_t id = 0;
  ASSERT_EQ(backend->subscribe(rec.callback(), id), kErrorSuccess);  // listening on return
  std::string node = add(0, arvex_test::kMouseVendor);
  // Two arrivals, one per collection of hidraw0; without them the environment delivers no uevents,
  // so the test skips rather than fails.
  if (!rec.waitFor(2)) {
    GTEST_SKIP() << "umockdev delivered no uevent to the udev monitor in this environment";
  }
  std::vector<std::string> arrived;
  {
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.events.size(), 2u);
    for (const auto& e : rec.events) {
      EXPECT_EQ(e.kind, HotplugEvent::Kind::Arrival);
      arrived.push_back(e.path);
    }
  }
  std::vector<CollectionInfo> list;
  backend->enumerate(list);  // no second announcement of the same plug
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, arrived[0]);
  EXPECT_EQ(list[1].path, arrived[1]);

  // The remove uevent comes first and the tree goes after; both removals must come back with the
  // arrival paths, in the arrival order.
  testbed_->uevent(node, "remove");
  testbed_->unplug("1-2");
  ASSERT_TRUE(rec.waitFor(4));
  {
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[2].kind, HotplugEvent::Kind::Removal);
    EXPECT_EQ(rec.events[3].kind, HotplugEvent::Kind::Removal);
    EXPECT_EQ(rec.events[2].path, arrived[0]);
    EXPECT_EQ(rec.events[3].path, arrived[1]);
  }
  backend->unsubscribe(id);
}

// Bridges the simulated mouse behind the emulated node: what the host writes reaches the
// model as reports, and the model's answers go back one report at a time.
class MouseBridge : public sim::DeviceHost, public std::enable_shared_from_this<MouseBridge> {
 public:
  MouseBridge(int fd, std::shared_ptr<sim::SimulatedMouse> mouse) : fd_(fd), mouse_(mouse) {}
  // weak_from_this needs the bridge held by a shared_ptr, as make_shared gives; 1 is the device id
  // that onOutputReport and onUnplugged use as well.
  void start() {
    mouse_->onPlugged(weak_from_this(), 1);
    // The thread must be joined through stop() before the bridge is destroyed, since a joinable
    // std::thread ends the process in its destructor.
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    // The model is told of the unplug before the loop stops; run polls with a 10 ms timeout, so it
    // sees stop_ within about one poll.
    mouse_->onUnplugged(1);
    stop_ = true;
    thread_.join();
  }
  bool sendInput(uint64_t, std::vector<uint8_t> report) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // The node is a byte stream: space reports so that each arrives as one read.
    std::this_thread::sleep_until(lastWrite_ + 5ms);
    // Pads or cuts the report to its id's length with zeros: a 3-byte report starting 0x10 becomes
    // 7 bytes, a report with any other id 20.
    report.resize(report[0] == 0x10 ? 7 : 20, 0);
    ssize_t n = ::write(fd_, report.data(), report.size());
    lastWrite_ = std::chrono::steady_clock::now();
    return n == static_cast<ssize_t>(report.size());
  }
  void unplug(uint64_t) override {}
  uint64_t plug(std::shared_ptr<sim::SimDevice>) override { return 0; }

 private:
  void run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout, an error or no data goes back round the loop, where stop_ is checked again.
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      // One read may hold part of a report or several, so bytes gather here until a whole report
      // is present.
      pending.insert(pending.end(), buf, buf + n);
      while (!pending.empty()) {
        // Length by the first byte: 0x10 means 7, anything else 20; with 9 bytes pending that
        // start 0x10, one 7-byte report goes on and 2 bytes wait for more.
        size_t length = pending[0] == 0x10 ? 7 : 20;
        if (pending.size() < length) break;
        std::vector<uint8_t> report(pending.begin(), pending.begin() + length);
        pending.erase(pending.begin(), pending.begin() + length);
        // Short reports go to collection 0 and long ones to collection 1 of device 1.
        mouse_->onOutputReport(1, length == 7 ? 0 : 1, report);
      }
    }
  }
  int fd_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  std::atomic<bool> stop_{false};
  std::mutex writeMutex_;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::thread thread_;
};

// A command written on the short collection is answered on the long one, and an error answer comes
// back on the short one; each collection sees only reports of its own id.
TEST_F(HidrawBackendTest, ReadsTheMouseFirmwareVersionThroughTheNode) {
  add(0, arvex_test::kMouseVendor);
  auto mouse = std::make_shared<sim::SimulatedMouse>();
  auto bridge = std::make_shared<MouseBridge>(testbed_->deviceFd(0), mouse);
  bridge->start();
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> list;
  backend->enumerate(list);
  ASSERT_EQ(list.size(), 2u);
  std::unique_ptr<Device> shortCol, longCol;
  ASSERT_EQ(backend->open(list[0].path, shortCol), kErrorSuccess);
  ASSERT_EQ(backend->open(list[1].path, longCol), kErrorSuccess);

  // Firmware info (feature index 2), function 1, entity 0, software id 1.
  std::vector<uint8_t> command = {0x10, 0xFF, 0x02, 0x11, 0x00, 0x00, 0x00};
  ASSERT_EQ(shortCol->write(command, 1000ms), kErrorSuccess);
  std::vector<uint8_t> answer;
  // The long collection returns the full 20-byte report, starting with id 0x11 and echoing the
  // command's bytes 1 to 3.
  ASSERT_EQ(longCol->read(answer, 3000ms), kErrorSuccess);
  ASSERT_EQ(answer.size(), 20u);
  EXPECT_EQ(answer[0], 0x11);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 1, answer.begin() + 4),
            std::vector<uint8_t>({0xFF, 0x02, 0x11}));
  EXPECT_EQ(std::string(answer.begin() + 5, answer.begin() + 8), "MPM");
  EXPECT_EQ(answer[8], 0x03);  // 3.2.19, as the model is configured
  EXPECT_EQ(answer[9], 0x02);
  EXPECT_EQ(answer[11], 0x19);
  // The answer reached the long collection only.
  std::vector<uint8_t> none;
  EXPECT_EQ(shortCol->read(none, 50ms), kErrorTimeout);

  // A short answer (an error for an unknown feature) reaches the short collection only.
  ASSERT_EQ(shortCol->write({0x10, 0xFF, 0x40, 0x11, 0, 0, 0}, 1000ms), kErrorSuccess);
  ASSERT_EQ(shortCol->read(answer, 3000ms), kErrorSuccess);
  EXPECT_EQ(answer.size(), 7u);
  EXPECT_EQ(answer[2], 0xFF);
  EXPECT_EQ(longCol->read(none, 50ms), kErrorTimeout);

  // Wrong lengths and ids are refused before anything is sent.
  EXPECT_EQ(shortCol->write({0x10, 0xFF}, 100ms), kErrorInvalidParameter);
  EXPECT_EQ(shortCol->write({0x11, 0xFF, 0x02, 0x11, 0, 0, 0}, 100ms), kErrorInvalidParameter);
  bridge->stop();
}

// The bootloader node has no report ids: a write starts with a 0 byte that is not sent, and a read
// comes back with a 0 byte put in front.
TEST_F(HidrawBackendTest, CollectionWithoutReportIdsGetsAZeroIdByteAddedAndStripped) {
  add(4, arvex_test::kBootloader, "0003:1209:A7EF.0005");
  int fd = testbed_->deviceFd(4);
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> list;
  backend->enumerate(list);
  ASSERT_EQ(list.size(), 1u);
  std::unique_ptr<Device> device;
  ASSERT_EQ(backend->open(list[0].path, device), kErrorSuccess);

  // 33 bytes: out[0] is the 0 id byte and out[1] to out[32] hold 1 to 32, so the node sees 32
  // bytes from 1 to 32.
  std::vector<uint8_t> out(33);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(device->write(out, 1000ms), kErrorSuccess);
  uint8_t got[64];
  pollfd p{fd, POLLIN, 0};
  // Waits up to two seconds before reading, so bytes that never arrive fail the test instead of
  // hanging it.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(::read(fd, got, sizeof got), 32);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[31], 32);
  // A non-zero first byte is an id this collection cannot have, so the write is refused.
  out[0] = 5;
  EXPECT_EQ(device->write(out, 100ms), kErrorInvalidParameter);

  uint8_t in[32];
  for (size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
  // 32 bytes 0xA0 to 0xBF from the device's end; the read returns 33, the first being the added 0.
  ASSERT_EQ(::write(fd, in, sizeof in), 32);
  std::vector<uint8_t> report;
  ASSERT_EQ(device->read(report, 2000ms), kErrorSuccess);
  ASSERT_EQ(report.size(), 33u);
  EXPECT_EQ(report[0], 0);
  EXPECT_EQ(report[1], 0xA0);
  EXPECT_EQ(report[32], 0xBF);
}

// A hang-up wakes a blocked read with kErrorDeviceNotConnected; reads on the node's other
// collection, writes and getAttributes then fail the same way, and 100 reads with a 5 s timeout
// take under a second, so none waits out its timeout.
TEST_F(HidrawBackendTest, DisconnectEndsReadsAndWritesWith1167WithoutSpinning) {
  add(0, arvex_test::kMouseVendor);
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> list;
  backend->enumerate(list);
  std::unique_ptr<Device> a, b;
  ASSERT_EQ(backend->open(list[0].path, a), kErrorSuccess);
  ASSERT_EQ(backend->open(list[1].path, b), kErrorSuccess);
  // Sentinel until the read returns, so a read that never finished shows up as a mismatch.
  std::atomic<uint32_t> pending{0xFFFFFFFF};
  std::atomic<pid_t> waiting{0};
  std::thread reader([&] {
    waiting = arvex_test::currentThreadId();
    std::vector<uint8_t> r;
    pending = a->read(r, 5000ms);
  });
  // The hang-up comes only once the reader is blocked, so the test checks waking a waiting read
  // rather than failing a new one.
  ASSERT_TRUE(arvex_test::waitUntilBlocked(waiting));
  testbed_->hangUp(0);
  reader.join();
  EXPECT_EQ(pending.load(), kErrorDeviceNotConnected);
  std::vector<uint8_t> r;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b->read(r, 5000ms), kErrorDeviceNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(a->write(std::vector<uint8_t>(7, 0x10), 100ms), kErrorDeviceNotConnected);
  Attributes attributes;
  EXPECT_EQ(a->getAttributes(attributes), kErrorDeviceNotConnected);
  a->close();
  b->close();
}

// Two handles on one collection: setting the stop event ends one handle's read and close() ends
// the other's, both with kErrorOperationAborted; the closed handle then refuses reads and writes,
// while the other keeps receiving.
TEST_F(HidrawBackendTest, CloseAndStopEndAPendingRead) {
  add(0, arvex_test::kMouseVendor);
  auto backend = makeLinuxHidBackend(noHotplug());
  std::vector<CollectionInfo> list;
  backend->enumerate(list);
  std::unique_ptr<Device> device, other;
  ASSERT_EQ(backend->open(list[1].path, device), kErrorSuccess);
  ASSERT_EQ(backend->open(list[1].path, other), kErrorSuccess);  // two handles, one node

  platform::Event stop(true);
  std::atomic<uint32_t> stopped{0xFFFFFFFF}, closed{0xFFFFFFFF};
  std::atomic<pid_t> reader1{0}, reader2{0};
  std::thread t1([&] {
    reader1 = arvex_test::currentThreadId();
    std::vector<uint8_t> r;
    stopped = other->read(r, kInfinite, &stop);
  });
  std::thread t2([&] {
    reader2 = arvex_test::currentThreadId();
    std::vector<uint8_t> r;
    closed = device->read(r, kInfinite);
  });
  ASSERT_TRUE(arvex_test::waitUntilBlocked(reader1));
  ASSERT_TRUE(arvex_test::waitUntilBlocked(reader2));
  stop.set();
  t1.join();
  EXPECT_EQ(stopped.load(), kErrorOperationAborted);
  // The read does not clear the event that stopped it.
  EXPECT_TRUE(stop.isSet());
  device->close();
  t2.join();
  EXPECT_EQ(closed.load(), kErrorOperationAborted);
  std::vector<uint8_t> r;
  EXPECT_EQ(device->read(r, 10ms), kErrorOperationAborted);
  EXPECT_EQ(device->write(std::vector<uint8_t>(20, 0x11), 10ms), kErrorOperationAborted);
  // The other handle still receives the node's reports.
  std::vector<uint8_t> report(20, 0);
  report[0] = 0x11;
  report[1] = 0x42;
  // Written at the device's end of hidraw0 with id 0x11 and 20 bytes, so it is a long report for
  // the collection both handles opened.
  ASSERT_EQ(::write(testbed_->deviceFd(0), report.data(), report.size()), 20);
  ASSERT_EQ(other->read(r, 2000ms), kErrorSuccess);
  EXPECT_EQ(r[1], 0x42);
  other.reset();  // the last handle stops the node's reader and closes it
}

// A node whose reads fail with an error that is not a disconnection (here: the node is
// something read() refuses) stops its reader; the handle says it failed for good, and every
// read returns that error at once.
TEST_F(HidrawBackendTest, ANodeThatFailedSaysItFailedForGood) {
  add(0, arvex_test::kMouseVendor);
  LinuxHidOptions options = noHotplug();
  std::atomic<bool> broken{false};
  // While broken is set, each node opened is the test folder itself.
  options.openNode = [&](const std::string& path, int flags) {
    return broken ? ::open(tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : ::open(path.c_str(), flags);
  };
  auto backend = makeLinuxHidBackend(options);
  std::vector<CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), kErrorSuccess);
  ASSERT_FALSE(list.empty());

  std::unique_ptr<Device> working;
  ASSERT_EQ(backend->open(list[0].path, working), kErrorSuccess);
  std::vector<uint8_t> report;
  // A 0 ms read with nothing queued times out at once and does not mark the handle as failed.
  EXPECT_EQ(working->read(report, 0ms), kErrorTimeout);
  EXPECT_FALSE(working->readFailedForGood());
  // The only handle closes here and the node with it, so the next open calls the hook again.
  working.reset();

  broken = true;
  std::unique_ptr<Device> failed;
  ASSERT_EQ(backend->open(list[0].path, failed), kErrorSuccess);
  EXPECT_EQ(failed->read(report, 5s), kErrorGenFailure);
  EXPECT_TRUE(failed->readFailedForGood());
  EXPECT_EQ(failed->read(report, 5s), kErrorGenFailure);  // at once, every time

  // Opening again, while the failed handle is still open, gets a node that works.
  broken = false;
  std::unique_ptr<Device> again;
  ASSERT_EQ(backend->open(list[0].path, again), kErrorSuccess);
  EXPECT_FALSE(again->readFailedForGood());
  EXPECT_EQ(again->read(report, 0ms), kErrorTimeout);
}

// Opening without permission gives kErrorAccessDenied and logs the node and a udev rules file; the
// node stays listed, and after a change uevent its collections leave and come back under new paths
// that open.
TEST_F(HidrawBackendTest, MissingPermissionIsLoggedWithTheRuleAndRetriedOnChange) {
  std::string node = add(0, arvex_test::kMouseVendor);
  std::mutex logMutex;
  std::string logged;
  debugout::setCaptureForTesting([&](std::string_view s) {
    std::lock_guard<std::mutex> lock(logMutex);
    logged += s;
  });
  std::atomic<bool> allowed{false};
  LinuxHidOptions options;
  options.openNode = [&](const std::string& path, int flags) {
    if (!allowed) {
      // The hook fails as open() does: -1 with errno set, here to EACCES.
      errno = EACCES;
      return -1;
    }
    return ::open(path.c_str(), flags);
  };
  auto backend = makeLinuxHidBackend(options);
  Recorder rec;
  uint64_t id;
  backend->subscribe(rec.callback(), id);
  std::vector<CollectionInfo> list;
  backend->enumerate(list);
  ASSERT_EQ(list.size(), 2u);
  std::unique_ptr<Device> device;
  EXPECT_EQ(backend->open(list[0].path, device), kErrorAccessDenied);
  {
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_NE(logged.find("/etc/udev/rules.d/70-arvex-tessaro.rules"), std::string::npos);
    EXPECT_NE(logged.find("/dev/hidraw0"), std::string::npos);
  }
  std::vector<CollectionInfo> still;
  backend->enumerate(still);
  EXPECT_EQ(still.size(), 2u);  // not dropped

  allowed = true;
  ASSERT_TRUE(rec.waitFor(2));  // the first listing announced the node
  testbed_->uevent(node, "change");
  // 6 is the 2 arrivals from the listing plus 4 from the change; index 2 must be the removal of
  // the first path and index 4 its new arrival.
  if (!rec.waitFor(6)) {
    GTEST_SKIP() << "umockdev delivered no uevent to the udev monitor in this environment";
  }
  std::string fresh;
  {
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.events.size(), 6u);
    EXPECT_EQ(rec.events[2].kind, HotplugEvent::Kind::Removal);
    EXPECT_EQ(rec.events[2].path, list[0].path);
    EXPECT_EQ(rec.events[4].kind, HotplugEvent::Kind::Arrival);
    fresh = rec.events[4].path;
  }
  EXPECT_NE(fresh, list[0].path);
  EXPECT_EQ(backend->open(fresh, device), kErrorSuccess);
  backend->unsubscribe(id);
}

// Runs a shell command and returns all it wrote to standard output, read until fread gives 0; an
// empty string if popen fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The tree holds the USB device's uevent, the HID device's uevent and descriptor, and a
// class/hidraw link to the node; the command must print the collection's path, ids, usage, lengths
// and report ids, and a message for an empty root.
TEST_F(HidrawBackendTest, ListingCommandPrintsTheCollectionsOfATree) {
  // A plain folder laid out like sysfs, handed to the command as its root.
  namespace fs = std::filesystem;
  fs::path root = fs::path(tmp_) / "sys";
  fs::path hid = root / "devices/usb1/1-2/1-2:1.0/0003:1209:A7E0.0009";
  fs::create_directories(hid / "hidraw/hidraw7");
  fs::create_directories(root / "class/hidraw");
  {
    std::ofstream(root / "devices/usb1/1-2/uevent") << "DEVTYPE=usb_device\n";
    // HID_ID fields are 8 hex digits here, while the command prints the ids as 1209:a7e0, 4 digits
    // and lower case.
    std::ofstream(hid / "uevent") << "HID_ID=0003:00001209:0000A7E0\nHID_NAME=Arvex Tessaro\n";
    std::ofstream d(hid / "report_descriptor", std::ios::binary);
    d.write(reinterpret_cast<const char*>(arvex_test::kMouseVendor.data()),
            static_cast<std::streamsize>(arvex_test::kMouseVendor.size()));
  }
  // Relative to root/class/hidraw, ../../ leads back to root, so the link points at the node under
  // devices.
  fs::create_symlink("../../devices/usb1/1-2/1-2:1.0/0003:1209:A7E0.0009/hidraw/hidraw7",
                     root / "class/hidraw/hidraw7");
  std::string out = run(std::string(ARVEX_HID_LIST_BINARY) + " --sysfs-root " + root.string());
  EXPECT_NE(out.find("hidraw:hidraw7:1:0"), std::string::npos) << out;
  EXPECT_NE(out.find("1209:a7e0"), std::string::npos) << out;
  EXPECT_NE(out.find("ff00:0002"), std::string::npos) << out;
  EXPECT_NE(out.find("in 20 out 20"), std::string::npos) << out;
  EXPECT_NE(out.find("ids 0x11"), std::string::npos) << out;

  fs::path empty = fs::path(tmp_) / "empty";
  fs::create_directories(empty);
  out = run(std::string(ARVEX_HID_LIST_BINARY) + " --sysfs-root " + empty.string());
  EXPECT_NE(out.find("No vendor HID collections found"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform::hid::linux_hid
