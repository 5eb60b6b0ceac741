// What the pairing filter must not get wrong: a device's state with two radios, and devices
// and monitors without an identity.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "devio/pairing_bus.h"
#include "devio/pairing_device.h"
#include "devio/runloop.h"
#include "devio/runloop_queue.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/bluetooth/bluetooth_stack.h"
#include "tests/manager/fake_bus.h"
#include "tests/support/temp_folder.h"

namespace bttest {
namespace {

namespace bt = platform::bluetooth;
using platform::usb_ids::kMousePid;
constexpr const char* kAddress = "00:00:5E:00:53:A1";

TEST(PairingFaultsTest, WithTwoRadiosADeviceHasTheStateOfTheRadioItIsPairedTo) {
  const arvex_test::TempFolder folder("arvex-pairing-");
  const std::string dir = folder.path() + "/";
  Backends backends;
  const std::string paired = backends.bluetooth->addRadio("hci0");
  const std::string other = backends.bluetooth->addRadio("hci1");
  sim::BluetoothDeviceConfig config;
  config.address = kAddress;
  config.kind = bt::Kind::Classic;
  config.hid = std::make_shared<sim::SimulatedMouse>();
  backends.bluetooth->addDevice(config);
  backends.bluetooth->pair(paired, kAddress);
  backends.bluetooth->connect(paired, kAddress);
  // The second radio, asked after the first, has only seen the mouse: not paired, no link.
  backends.bluetooth->see(other, kAddress);
  {
    BluetoothStack stack(backends, dir, {});
    stack.start();
    ASSERT_TRUE(stack.pump([&] {
      auto d = stack.device(kMousePid);
      return d && d->connected();
    }));
    EXPECT_EQ(stack.pairing_device(kMousePid)->radio(), paired);

    // The other radio forgetting what it saw changes nothing for the mouse.
    backends.bluetooth->unpair(other, kAddress);
    stack.settle();
    EXPECT_TRUE(stack.log().removals().empty());
    EXPECT_TRUE(stack.device(kMousePid)->connected());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A Bluetooth LE device whose address is not known.
class AnonymousLeDevice : public devio::IBluetoothDevice,
                          public devio::Producer<devio::IBluetoothDevice::BtConnect>,
                          public devio::Producer<devio::IBluetoothDevice::BtFastConnect>,
                          public devio::Producer<devio::IBluetoothDevice::BtUnpair> {
 public:
  bool connected() override { return true; }
  std::string connected_radio(const std::string&, int) override { return "radio"; }
  bool verify_pairing(std::string&) override { return true; }
  bool visible(const std::string&) override { return true; }
  int bus_type() override { return devio::IHardwareDevice::kBluetoothLe; }
  std::string name() override { return "anonymous"; }
  std::shared_ptr<devio::IBluetoothBus> bus() override { return nullptr; }
  std::string address() override { return {}; }
};

// Every path it is asked about belongs to a device of its own, none with an address.
class AnonymousBluetoothBus : public devio::IBluetoothBus {
 public:
  std::shared_ptr<devio::IBluetoothDevice> device_paired_on_path(const std::string& path) override {
    auto& d = devices_[path];
    if (!d) d = std::make_shared<AnonymousLeDevice>();
    return d;
  }
  void processDeviceChange(unsigned long, const void*) override {}

 private:
  std::map<std::string, std::shared_ptr<devio::IBluetoothDevice>> devices_;
};

class InnerBus : public mgrtest::FakeBus {
 public:
  std::vector<std::shared_ptr<devio::IBluetoothBus>> bluetooth_busses() override {
    return {bluetooth_};
  }

 private:
  std::shared_ptr<devio::IBluetoothBus> bluetooth_ = std::make_shared<AnonymousBluetoothBus>();
};

TEST(PairingFaultsTest, NothingIsMergedOnAnEmptyIdentity) {
  auto queue = std::make_shared<devio::RunLoopQueue>();
  devio::set_runloop(queue);
  auto inner = std::make_shared<InnerBus>();
  // Two transports without a path, and two LE devices without an address: one with its HID
  // transport, the other with only its GATT transport.
  inner->plug(inner->make("", 0x1001), false);
  inner->plug(inner->make("", 0x1002), false);
  inner->plug(inner->make("le-hid", 0x2001, devio::IHardwareDevice::kDirectHid), false);
  auto pairing = std::make_shared<devio::PairingBus>(std::weak_ptr<devio::IDeviceManager>(), inner);

  auto listed = pairing->devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->path(), "le-hid");

  // The other device's GATT transport is a monitor, but of no device known: it must not
  // ride along on the first.
  pairing->onPlug(inner->make("le-gatt", 0x2002, devio::IHardwareDevice::kBluetoothLeGatt));
  pairing->onPlug(inner->make("", 0x1003));
  EXPECT_EQ(pairing->tracked("le-hid")->monitor(), nullptr);
  EXPECT_EQ(pairing->devices().size(), 1u);
  while (queue->queued_events() > 0) queue->call_event_from_runloop();
  devio::set_runloop(nullptr);
}

}  // namespace
}  // namespace bttest
