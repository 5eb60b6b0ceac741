// The simulated Bluetooth backend: links as a radio sees them, the HID collections of a
// link, and the mouse answering through the vendor GATT service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/usb_ids.h"
#include "sim/bluetooth/simulated_bluetooth_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/wait.h"

namespace bttest {
namespace {

namespace bt = platform::bluetooth;
using Type = bt::Event::Type;
constexpr const char* kAddress = "00:00:5E:00:53:A1";

class SimBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hid_ = sim::SimulatedHidBackend::create();
    bt_ = sim::SimulatedBluetoothBackend::create(hid_);
    ASSERT_EQ(bt_->subscribe(
                  [this](const bt::Event& e) {
                    std::lock_guard<std::mutex> lock(m_);
                    events_.push_back(e);
                  },
                  id_),
              0u);
  }
  void TearDown() override {
    bt_->unsubscribe(id_);
    bt_.reset();
    hid_.reset();
  }
  std::vector<bt::Event> takeEvents() {
    EXPECT_TRUE(bt_->waitIdle());
    std::lock_guard<std::mutex> lock(m_);
    return std::exchange(events_, {});
  }
  std::vector<platform::hid::CollectionInfo> collections() {
    EXPECT_TRUE(hid_->waitHotplugIdle());
    std::vector<platform::hid::CollectionInfo> out;
    EXPECT_EQ(hid_->enumerate(out), 0u);
    return out;
  }

  std::shared_ptr<sim::SimulatedHidBackend> hid_;
  std::shared_ptr<sim::SimulatedBluetoothBackend> bt_;
  std::mutex m_;
  std::vector<bt::Event> events_;
  uint64_t id_ = 0;
};

TEST_F(SimBackendTest, ARadioSeesItsOwnLinkAndItsHidCollectionsFollowIt) {
  const std::string a = bt_->addRadio("hci0");
  const std::string b = bt_->addRadio("hci1");
  sim::BluetoothDeviceConfig config;
  config.address = kAddress;
  config.kind = bt::Kind::Classic;
  config.hid = std::make_shared<sim::SimulatedMouse>();
  bt_->addDevice(config);
  takeEvents();

  bt_->pair(a, kAddress);
  bt_->connect(a, kAddress);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].device.paired && !events[0].previous.paired);
  EXPECT_TRUE(events[1].device.connected && !events[1].previous.connected);

  // Only the radio it is paired to knows it.
  bt::DeviceInfo info;
  ASSERT_EQ(bt_->deviceInfo(a, kAddress, info), 0u);
  EXPECT_TRUE(info.paired && info.connected);
  EXPECT_EQ(bt_->deviceInfo(b, kAddress, info), bt::kErrorNotFound);

  // Its collections are on the Bluetooth bus, named after both ends of the link.
  auto first = collections();
  ASSERT_EQ(first.size(), 2u);
  bt::HidLink link;
  ASSERT_TRUE(bt::hidLink(first[0], link));
  EXPECT_EQ(link.address, kAddress);
  EXPECT_EQ(link.radioAddress, bt_->radioAddress(a));
  EXPECT_EQ(first[0].parentId, bt::hidPhysicalId(link.radioAddress, link.address));

  // Out of range and back: new collections, the same physical identity.
  bt_->disconnect(a, kAddress);
  EXPECT_TRUE(collections().empty());
  bt_->connect(a, kAddress);
  auto again = collections();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].path, first[0].path);
  EXPECT_EQ(again[0].parentId, first[0].parentId);
  takeEvents();

  // The radio leaves: the link drops without device events; back, it still knows the device.
  bt_->removeRadio(a);
  events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, Type::RadioRemoval);
  EXPECT_TRUE(collections().empty());
  bt_->addRadio("hci0");
  events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, Type::DeviceChanged);
  EXPECT_TRUE(events[1].device.paired);
  EXPECT_FALSE(events[1].device.connected);

  bt_->unpair(a, kAddress);
  events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, Type::DeviceRemoved);
}

TEST_F(SimBackendTest, TheMouseAnswersThroughTheVendorServiceOnceItNotifies) {
  const std::string radio = bt_->addRadio("hci0");
  sim::MouseConfig mouse;
  mouse.bluetoothLe = true;
  sim::BluetoothDeviceConfig config;
  config.address = kAddress;
  config.vendorId = platform::usb_ids::kVendorId;
  config.productId = platform::usb_ids::kMouseBlePid;
  auto model = std::make_shared<sim::SimulatedMouse>(mouse);
  config.gatt = model;
  bt_->addDevice(config);
  bt_->pair(radio, kAddress);
  bt_->connect(radio, kAddress);
  auto events = takeEvents();
  ASSERT_EQ(events.back().type, Type::GattArrival);
  EXPECT_EQ(events.back().path, bt_->gattPath(kAddress));
  EXPECT_NE(events.back().path.find("}_dev_vid&021209_pid&a7e2"), std::string::npos);

  std::unique_ptr<bt::GattService> gatt;
  ASSERT_EQ(bt_->openGatt(events.back().path, gatt), 0u);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> values;
  uint64_t id = 0;
  ASSERT_EQ(gatt->subscribeValue(
                0x0011,
                [&](uint16_t, const std::vector<uint8_t>& v) {
                  std::lock_guard<std::mutex> lock(m);
                  values.push_back(v);
                  cv.notify_all();
                },
                id),
            0u);
  const std::vector<uint8_t> getFeature = {0x00, 0x0A, 0x00, 0x03};  // root: index of 0x0003

  // Not notifying yet: the answer is lost, as on a device whose configuration is off.
  ASSERT_EQ(gatt->writeValue(0x0011, getFeature, true), 0u);
  // Nothing announces a dropped notification: look until the count says so.
  ASSERT_TRUE(arvex_test::waitUntil([&] { return bt_->droppedNotifications() >= 1; }));
  ASSERT_EQ(model->answersSent(), 1);
  EXPECT_EQ(gatt->writeValue(0x0011, getFeature, false), bt::kErrorNotSupported);

  ASSERT_EQ(gatt->setClientConfiguration(0x0012, true, false), 0u);
  ASSERT_EQ(gatt->writeValue(0x0011, getFeature, true), 0u);
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, arvex_test::kPatience, [&] { return !values.empty(); }));
  // The mouse's short answer without report id and device index: 0x0003 is at index 2,
  // in version 2.
  EXPECT_EQ(values[0], (std::vector<uint8_t>{0x00, 0x0A, 0x02, 0x00, 0x02}));
  EXPECT_EQ(bt_->droppedNotifications(), 1);
  EXPECT_EQ(bt_->gattWrites(kAddress).size(), 2u);
  lock.unlock();

  bt_->disconnect(radio, kAddress);
  EXPECT_EQ(gatt->writeValue(0x0011, getFeature, true), platform::hid::kErrorDeviceNotConnected);
}

}  // namespace
}  // namespace bttest
