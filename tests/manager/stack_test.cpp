// The device manager with its real bus stack (HID bus and combiner) on the simulated HID
// backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "devio/config_items.h"
#include "devio/subscriber.h"
#include "platform/usb_ids.h"
#include "sim/hid/sim_device.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/sim_stack.h"

namespace mgrtest {
namespace {

// A device whose protocol lives in one collection: the combiner passes it through as the
// HID bus's own device.
class OneCollectionDevice : public sim::SimDevice {
 public:
  static constexpr uint16_t kPid = 0xA7E2;
  sim::DeviceDescription describe() const override {
    sim::DeviceDescription d;
    d.vendorId = platform::usb_ids::kVendorId;
    d.productId = kPid;
    d.product = "One Collection";
    d.collections = {sim::vendorCollection(0xFF43, 0x0202, 0x11, 20)};
    return d;
  }
  void onPlugged(std::weak_ptr<sim::DeviceHost>, uint64_t) override {}
  void onUnplugged(uint64_t) override {}
  void onOutputReport(uint64_t, size_t, std::vector<uint8_t>) override {}
};

struct ArrivalLog : devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
  void onDeviceArrival(std::shared_ptr<devio::IDevice> d) override { arrived.push_back(d->pid()); }
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> d) override { removed.push_back(d->pid()); }
  std::vector<uint16_t> arrived, removed;
};

// Changing a configuration item rebuilds the bus stack: every device of the old stack is
// removed and announced again, the one the combiner passed through included, and the new
// ones work on the new stack.
TEST(ManagerStackTest, RebuildingTheStackRemovesAndAnnouncesEveryDeviceAgain) {
  arvex_test::SimStack stack;
  stack.backend()->plug(std::make_shared<sim::SimulatedMouse>());
  stack.backend()->plug(std::make_shared<OneCollectionDevice>());
  stack.start();
  auto mouse = stack.waitForDevice(platform::usb_ids::kMousePid);
  auto single = stack.waitForDevice(OneCollectionDevice::kPid);
  ASSERT_TRUE(mouse && single);
  ArrivalLog log;
  ASSERT_TRUE(log.subscribe(stack.manager(), devio::Delivery::Immediate));

  ASSERT_TRUE(stack.manager()->config_set(devio::config::brb_workaround, false));
  auto new_mouse = stack.waitForDevice(platform::usb_ids::kMousePid, mouse);
  auto new_single = stack.waitForDevice(OneCollectionDevice::kPid, single);
  ASSERT_TRUE(new_mouse && new_single);
  EXPECT_TRUE(mouse->removed());
  EXPECT_TRUE(single->removed());
  std::sort(log.removed.begin(), log.removed.end());
  std::sort(log.arrived.begin(), log.arrived.end());
  const std::vector<uint16_t> both = {platform::usb_ids::kMousePid, OneCollectionDevice::kPid};
  EXPECT_EQ(log.removed, both);
  EXPECT_EQ(log.arrived, both);
  EXPECT_EQ(stack.manager()->devices().size(), 2u);
  // The transport of the device passed through belongs to the new HID bus.
  EXPECT_TRUE(new_single->sendCommand({0x11, 0xFF, 0, 0x10, 0, 0, 0x5A}, false));
}

}  // namespace
}  // namespace mgrtest
