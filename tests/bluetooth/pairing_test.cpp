// The pairing filter with the Bluetooth busses, as the tool's manager builds them, on the
// simulated Bluetooth and HID backends: paired devices that go out of range, come back, are
// forgotten, are remembered across a restart, and the Bluetooth LE device whose second
// transport rides along as its monitor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devio/device.h"
#include "devio/paired_cache.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/bluetooth/bluetooth_stack.h"
#include "tests/support/temp_folder.h"

namespace bttest {
namespace {

namespace bt = platform::bluetooth;
using platform::usb_ids::kMouseBlePid;
using platform::usb_ids::kMousePid;
constexpr const char* kAddress = "00:00:5E:00:53:A1";

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path() + "/";
    radio_ = backends_.bluetooth->addRadio("hci0");
  }
  void TearDown() override {
    stack_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  arvex_test::TempFolder folder_{"arvex-pairing-"};

  BluetoothStack& start(BluetoothStack::Options options = {}) {
    stack_.reset();
    stack_ = std::make_unique<BluetoothStack>(backends_, dir_, options);
    stack_->start();
    return *stack_;
  }

  // A classic mouse, paired to hci0 and in range.
  std::shared_ptr<sim::SimulatedMouse> addClassicMouse() {
    auto mouse = std::make_shared<sim::SimulatedMouse>();
    sim::BluetoothDeviceConfig config;
    config.address = kAddress;
    config.kind = bt::Kind::Classic;
    config.hid = mouse;
    backends_.bluetooth->addDevice(config);
    backends_.bluetooth->pair(radio_, kAddress);
    backends_.bluetooth->connect(radio_, kAddress);
    return mouse;
  }

  // Waits until the Device has come up (or down) with its transport.
  bool waitConnected(uint16_t pid, bool up) {
    return stack_->pump([&] {
      auto d = stack_->device(pid);
      return d && d->connected() == up;
    });
  }

  std::vector<devio::PairedCacheElement> cache() {
    return devio::read_paired_cache(dir_ + "paired.xml");
  }

  Backends backends_;
  std::string dir_;
  std::string radio_;
  std::unique_ptr<BluetoothStack> stack_;
};

TEST_F(PairingTest, APairedMouseOutOfRangeStaysListedComesBackAndGoesWhenUnpaired) {
  addClassicMouse();
  auto& stack = start();
  ASSERT_TRUE(waitConnected(kMousePid, true));
  auto device = stack.device(kMousePid);
  EXPECT_EQ(device->bus_type(), devio::IHardwareDevice::kBluetoothClassic);
  const std::string path = device->path();
  EXPECT_EQ(path, bt::hidPhysicalId(backends_.bluetooth->radioAddress(radio_), kAddress));
  // Commands reach the mouse through its Bluetooth HID link.
  EXPECT_NE(device->feature_by_id(0x0003), nullptr);

  // Out of range: still listed, no removal, disconnected; writes fail as not connected.
  backends_.bluetooth->disconnect(radio_, kAddress);
  stack.settle();
  ASSERT_TRUE(waitConnected(kMousePid, false));
  EXPECT_EQ(stack.device(kMousePid), device);
  EXPECT_TRUE(stack.log().removals().empty());
  EXPECT_FALSE(stack.pairing_device(kMousePid)->write({0x10, 0xFF, 0x00, 0x10, 0, 0, 0}, false));
  EXPECT_EQ(devio::error_record().err, devio::NotConnected);

  // Back in range: the same device, connected again, answering again.
  backends_.bluetooth->connect(radio_, kAddress);
  stack.settle();
  ASSERT_TRUE(waitConnected(kMousePid, true));
  EXPECT_EQ(stack.device(kMousePid), device);
  EXPECT_EQ(stack.log().arrivals().size(), 1u);
  std::vector<devio::Byte> answer;
  EXPECT_TRUE(
      device->sendSynchronousCommand({0x10, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00}, answer, 0, {}));

  // Forgotten by its radio: removed, and no longer remembered.
  backends_.bluetooth->unpair(radio_, kAddress);
  stack.settle();
  ASSERT_TRUE(stack.pump([&] { return stack.log().removals().size() == 1; }));
  EXPECT_EQ(stack.log().removals()[0], path);
  EXPECT_EQ(stack.device(kMousePid), nullptr);
  EXPECT_TRUE(cache().empty());
}

TEST_F(PairingTest, APairedMouseIsRememberedAcrossARestart) {
  addClassicMouse();
  start();
  ASSERT_TRUE(waitConnected(kMousePid, true));
  const std::string path = stack_->device(kMousePid)->path();
  auto remembered = cache();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(*remembered[0].path, path);
  EXPECT_EQ(*remembered[0].pid, "A7E0");
  EXPECT_EQ(*remembered[0].radio, radio_);
  EXPECT_EQ(*remembered[0].interface, "bluetooth");

  // Switched off, and the tool ends.
  backends_.bluetooth->disconnect(radio_, kAddress);
  stack_->settle();
  stack_.reset();

  // Started again: the mouse is listed from memory, disconnected, until it comes back.
  start();
  auto device = stack_->device(kMousePid);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->path(), path);
  EXPECT_FALSE(device->connected());
  backends_.bluetooth->connect(radio_, kAddress);
  stack_->settle();
  ASSERT_TRUE(waitConnected(kMousePid, true));
  EXPECT_EQ(stack_->device(kMousePid), device);
  EXPECT_NE(device->feature_by_id(0x0003), nullptr);
}

TEST_F(PairingTest, AGarbledOrHostileCacheIsIgnoredAndRebuilt) {
  for (const std::string& text :
       {std::string("<devices><device path=\"x\" pid=\"1\""),  // cut short
        std::string("\x00\xff<<<&&&", 8),                      // not XML
        std::string("<devices><device path=\"bluetooth#00:00:5e:00:53:01#00:00:5e:00:53:a1\" "
                    "pid=\"A7E0\" name=\"x\" radio=\"sim:bt/hci0\"/></devices>"),  // no interface
        // Nested deeper than the reading thread's stack takes (a parser that descends
        // recursively), within the file size the reader accepts.
        "<devices>" + [] {
          std::string deep;
          for (int i = 0; i < 300000; ++i) deep += "<a>";
          return deep;
        }()}) {
    {
      std::ofstream out(dir_ + "paired.xml", std::ios::binary);
      out << text;
    }
    start();
    EXPECT_TRUE(stack_->manager()->devices().empty());
    // Rebuilt whole, as a valid document.
    const std::string rebuilt = file_text(dir_ + "paired.xml");
    EXPECT_NE(rebuilt.find("<devices/>"), std::string::npos) << rebuilt;
  }
  // Replaced whole, never written in place: nothing half-written is left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(PairingTest, ABluetoothLeMouseCarriesItsGattTransportAsItsMonitor) {
  sim::MouseConfig le;
  le.bluetoothLe = true;
  auto hid = std::make_shared<sim::SimulatedMouse>(le);
  auto gatt = std::make_shared<sim::SimulatedMouse>(le);
  sim::BluetoothDeviceConfig config;
  config.address = kAddress;
  config.kind = bt::Kind::Le;
  config.vendorId = platform::usb_ids::kVendorId;
  config.productId = kMouseBlePid;
  config.hid = hid;
  config.gatt = gatt;
  backends_.bluetooth->addDevice(config);
  backends_.bluetooth->pair(radio_, kAddress);
  backends_.bluetooth->connect(radio_, kAddress);

  auto& stack = start();
  ASSERT_TRUE(waitConnected(kMouseBlePid, true));
  // One device: the HID transport is the main one, the GATT transport its monitor.
  EXPECT_EQ(stack.manager()->devices().size(), 1u);
  auto pairing = stack.pairing_device(kMouseBlePid);
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->bus_type(), devio::IHardwareDevice::kBluetoothLe);
  EXPECT_EQ(pairing->device_index(), 1);
  auto monitor = pairing->monitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->bus_type(), devio::IHardwareDevice::kBluetoothLeGatt);
  EXPECT_EQ(monitor->path(), backends_.bluetooth->gattPath(kAddress));
  auto remembered = cache();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(*remembered[0].interface, "bleqorp");
  EXPECT_EQ(*remembered[0].pid, "A7E2");

  // What the monitor reads, the device reads: another program's command on it is answered
  // there and comes out of the device.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<devio::Byte>> reads;
  class Reads : public devio::Subscriber<devio::IHardwareDevice::Read> {
   public:
    std::function<void(std::vector<devio::Byte>)> seen;
    void onRead(std::vector<devio::Byte> r, bool, unsigned, unsigned) override { seen(r); }
  } recorder;
  recorder.seen = [&](std::vector<devio::Byte> r) {
    std::lock_guard lock(m);
    reads.push_back(std::move(r));
    cv.notify_all();
  };
  ASSERT_TRUE(recorder.subscribe(pairing, devio::Delivery::Immediate));
  ASSERT_TRUE(monitor->write({0x10, 0xFF, 0x00, 0x0B, 0x00, 0x03, 0x00}, false));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, arvex_test::kPatience, [&] {
    for (const auto& r : reads) {
      if (r.size() > 4 && r[2] == 0x00 && r[3] == 0x0B && r[4] == 0x02) return true;
    }
    return false;
  }));
  lock.unlock();
  recorder.unsubscribe(pairing);

  // The monitor goes with the link and comes back with it.
  backends_.bluetooth->disconnect(radio_, kAddress);
  stack.settle();
  ASSERT_TRUE(waitConnected(kMouseBlePid, false));
  EXPECT_EQ(pairing->monitor(), nullptr);
  backends_.bluetooth->connect(radio_, kAddress);
  stack.settle();
  ASSERT_TRUE(waitConnected(kMouseBlePid, true));
  EXPECT_NE(stack.pairing_device(kMouseBlePid)->monitor(), nullptr);
}

TEST_F(PairingTest, ABluetoothLeMouseSpeaksThroughTheVendorServiceEndToEnd) {
  sim::MouseConfig le;
  le.bluetoothLe = true;
  auto mouse = std::make_shared<sim::SimulatedMouse>(le);
  sim::BluetoothDeviceConfig config;
  config.address = kAddress;
  config.kind = bt::Kind::Le;
  config.vendorId = platform::usb_ids::kVendorId;
  config.productId = kMouseBlePid;
  config.gatt = mouse;
  backends_.bluetooth->addDevice(config);
  backends_.bluetooth->pair(radio_, kAddress);
  backends_.bluetooth->connect(radio_, kAddress);

  BluetoothStack::Options options;
  options.use_blepp = true;
  auto& stack = start(options);
  ASSERT_TRUE(waitConnected(kMouseBlePid, true));
  auto device = stack.device(kMouseBlePid);
  EXPECT_EQ(device->bus_type(), devio::IHardwareDevice::kBluetoothLe);
  EXPECT_EQ(device->path(), backends_.bluetooth->gattPath(kAddress));
  EXPECT_EQ(stack.pairing_device(kMouseBlePid)->device_index(), 2);
  // The features are read and a firmware query answered, all through the vendor service.
  auto firmware = device->feature_by_id(0x0003);
  ASSERT_NE(firmware, nullptr);
  EXPECT_FALSE(backends_.bluetooth->gattWrites(kAddress).empty());
  EXPECT_TRUE(backends_.bluetooth->gattNotifying(kAddress));
  auto remembered = cache();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(*remembered[0].interface, "blepp");
  EXPECT_EQ(*remembered[0].pid, "A7E2");

  // Switched off while the tool is away: its service is gone, its memory is not.
  backends_.bluetooth->disconnect(radio_, kAddress);
  stack.settle();
  start(options);
  auto again = stack_->device(kMouseBlePid);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->connected());
  backends_.bluetooth->connect(radio_, kAddress);
  stack_->settle();
  ASSERT_TRUE(waitConnected(kMouseBlePid, true));
  EXPECT_NE(again->feature_by_id(0x0003), nullptr);
}

}  // namespace
}  // namespace bttest
