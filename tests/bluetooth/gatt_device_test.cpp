// The GATT transport on the simulated Bluetooth backend: the two kinds of I/O
// characteristic, the reports they carry both ways, and the writes it refuses.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "devio/config_items.h"
#include "devio/device_manager.h"
#include "devio/error_record.h"
#include "devio/os/gatt_bus.h"
#include "devio/os/gatt_device.h"
#include "devio/runloop.h"
#include "devio/runloop_queue.h"
#include "platform/usb_ids.h"
#include "tests/bluetooth/bluetooth_stack.h"

namespace bttest {
namespace {

namespace bt = platform::bluetooth;
using devio::Byte;
// Exercises GattDevice through BtHidBus on the simulated Bluetooth and HID backends, with
// GattModel playing the device behind the GATT service. connect adds, pairs and connects a
// simulated device whose service uses the fixed- or variable-length I/O characteristic. It returns
// the transport the GATT bus lists for that device. Reports written to the transport are checked
// in the backend's record of GATT writes, and reports the model sends come back through a Reads
// subscriber. Writes records the Write events, refused writes included.
constexpr const char* kAddress = "00:00:5E:00:53:B2";

// A device model that records the reports the service hands it and sends what it is told.
class GattModel : public sim::SimDevice {
 public:
  sim::DeviceDescription describe() const override { return {}; }
  // The host is kept weak and stored with the plug id under the lock, because send may run on
  // another thread.
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plug) override {
    std::lock_guard lock(m_);
    host_ = std::move(host);
    plug_ = plug;
  }
  void onUnplugged(uint64_t) override {}
  void onOutputReport(uint64_t, size_t, std::vector<uint8_t> report) override {
    std::lock_guard lock(m_);
    received.push_back(std::move(report));
  }
  // Copies host and plug under the lock, then calls sendInput outside it; returns false once the
  // host is gone or refuses the report.
  bool send(std::vector<uint8_t> report) {
    std::shared_ptr<sim::DeviceHost> host;
    uint64_t plug;
    {
      std::lock_guard lock(m_);
      host = host_.lock();
      plug = plug_;
    }
    return host && host->sendInput(plug, std::move(report));
  }
  std::vector<std::vector<uint8_t>> received;

 private:
  std::mutex m_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plug_ = 0;
};

class Reads : public devio::Subscriber<devio::IHardwareDevice::Read> {
 public:
  void onRead(std::vector<Byte> report, bool, unsigned, unsigned length) override {
    std::lock_guard lock(m_);
    // length is the report's own length as delivered, which can be shorter than the padded report.
    reads_.emplace_back(std::move(report), length);
    cv_.notify_all();
  }
  std::pair<std::vector<Byte>, unsigned> next() {
    std::unique_lock lock(m_);
    // Waits up to kPatience; on timeout returns an empty report with length 0, which then fails
    // the test's comparisons. Reads come out in arrival order.
    if (!cv_.wait_for(lock, arvex_test::kPatience, [&] { return !reads_.empty(); })) return {};
    auto r = reads_.front();
    reads_.erase(reads_.begin());
    return r;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::vector<Byte>, unsigned>> reads_;
};

class Writes : public devio::Subscriber<devio::IHardwareDevice::Write> {
 public:
  void onWrite(std::vector<Byte> report, devio::ErrorCode err, unsigned) override {
    std::lock_guard lock(m_);
    // Each Write event is kept with its error code, refused writes included.
    writes.emplace_back(std::move(report), err);
  }
  std::vector<std::pair<std::vector<Byte>, devio::ErrorCode>> writes;

 private:
  std::mutex m_;
};

class GattDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run loop goes in first because the buses are built on it; TearDown removes it last.
    queue_ = std::make_shared<devio::RunLoopQueue>();
    devio::set_runloop(queue_);
    radio_ = backends_.bluetooth->addRadio("hci0");
    hid_bus_ = std::make_shared<BtHidBus>(std::weak_ptr<devio::IDeviceManager>(), backends_.hid,
                                          backends_.bluetooth);
    hid_bus_->init();
    // The GATT bus is the HID bus's first secondary bus; every test needs this cast to succeed.
    gatt_bus_ = std::dynamic_pointer_cast<devio::GattBus>(hid_bus_->secondary_busses().at(0));
    ASSERT_TRUE(gatt_bus_);
  }
  void TearDown() override {
    device_.reset();
    gatt_bus_.reset();
    hid_bus_.reset();
    devio::set_runloop(nullptr);
  }

  // A connected device with the service of the given kind; the bus's transport for it.
  std::shared_ptr<devio::IHardwareDevice> connect(bool fixed, bool configuration = true,
                                                  uint16_t pid = platform::usb_ids::kMouseBlePid) {
    sim::BluetoothDeviceConfig config;
    config.address = kAddress;
    // With pid 0 the vendor id is cleared too, giving a device with no ids at all.
    config.vendorId = pid != 0 ? platform::usb_ids::kVendorId : 0;
    config.productId = pid;
    config.gatt = model_;
    // fixed picks the fixed-length I/O characteristic; configuration decides whether that
    // characteristic has a client configuration descriptor.
    config.gattFixedLength = fixed;
    config.gattClientConfiguration = configuration;
    backends_.bluetooth->addDevice(config);
    backends_.bluetooth->pair(radio_, kAddress);
    backends_.bluetooth->connect(radio_, kAddress);
    auto listed = gatt_bus_->devices();
    // nullptr when the bus lists no transport for the device.
    return listed.empty() ? nullptr : listed[0];
  }

  Backends backends_;
  std::shared_ptr<devio::RunLoopQueue> queue_;
  std::string radio_;
  std::shared_ptr<BtHidBus> hid_bus_;
  std::shared_ptr<devio::GattBus> gatt_bus_;
  std::shared_ptr<GattModel> model_ = std::make_shared<GattModel>();
  std::shared_ptr<devio::IHardwareDevice> device_;
};

TEST_F(GattDeviceTest, TheVariableLengthCharacteristicCarriesReportsWithoutIndexOrZeros) {
  device_ = connect(false);
  ASSERT_TRUE(device_);
  EXPECT_EQ(device_->pid(), platform::usb_ids::kMouseBlePid);
  EXPECT_EQ(device_->bus_type(), devio::IHardwareDevice::kBluetoothLeGatt);
  Reads reads;
  ASSERT_TRUE(reads.subscribe(device_, devio::Delivery::Immediate));
  ASSERT_TRUE(device_->open());

  // The 20-byte report loses its id 0x11, its 0xFF and its trailing zeros, leaving the {0x0A,
  // 0x1B} checked below.
  std::vector<Byte> command(20, 0);
  command[0] = 0x11;
  command[1] = 0xFF;
  command[2] = 0x0A;
  command[3] = 0x1B;
  ASSERT_TRUE(device_->write(command, true));
  ASSERT_EQ(backends_.bluetooth->gattWrites(kAddress),
            (std::vector<std::vector<uint8_t>>{{0x0A, 0x1B}}));
  // Opening and writing leave notifications switched on at the device.
  EXPECT_TRUE(backends_.bluetooth->gattNotifying(kAddress));

  // Five value bytes come back as a short report behind 0xFF, padded, of length 7.
  ASSERT_TRUE(model_->send({0x10, 0xFF, 1, 2, 3, 4, 5}));
  auto [report, length] = reads.next();
  std::vector<Byte> expected(20, 0);
  expected[0] = 0x10;
  expected[1] = 0xFF;
  for (Byte i = 1; i <= 5; ++i) expected[1 + i] = i;
  EXPECT_EQ(report, expected);
  EXPECT_EQ(length, 7u);
  reads.unsubscribe(device_);
}

TEST_F(GattDeviceTest, TheFixedLengthCharacteristicCarriesWholeReportsAfterTheirId) {
  device_ = connect(true);
  ASSERT_TRUE(device_);
  Reads reads;
  ASSERT_TRUE(reads.subscribe(device_, devio::Delivery::Immediate));
  Writes writes;
  ASSERT_TRUE(writes.subscribe(device_, devio::Delivery::Immediate));
  ASSERT_TRUE(device_->open());

  const std::vector<Byte> shortReport = {0x10, 0xFF, 0x02, 0x1A, 0x01, 0x02, 0x03};
  ASSERT_TRUE(device_->write(shortReport, true));
  // On the fixed-length characteristic only the report id goes. The 0xFF and the data stay, and
  // the value is padded with zeros to 19 bytes, one fewer than the 20-byte report.
  std::vector<uint8_t> value = {0xFF, 0x02, 0x1A, 0x01, 0x02, 0x03};
  value.resize(19, 0);
  ASSERT_EQ(backends_.bluetooth->gattWrites(kAddress), (std::vector<std::vector<uint8_t>>{value}));
  // The Write event carries the report as padded for the write.
  ASSERT_EQ(writes.writes.size(), 1u);
  EXPECT_EQ(writes.writes[0].first.size(), 20u);
  EXPECT_EQ(writes.writes[0].second, devio::NoError);

  std::vector<uint8_t> answer(20, 0);
  answer[0] = 0x11;
  answer[1] = 0xFF;
  answer[2] = 0x02;
  ASSERT_TRUE(model_->send(answer));
  // A whole 20-byte notification comes back unchanged, with length 20.
  auto [report, length] = reads.next();
  EXPECT_EQ(report, answer);
  EXPECT_EQ(length, 20u);
  reads.unsubscribe(device_);
  writes.unsubscribe(device_);
}

TEST_F(GattDeviceTest, WritesItRefuses) {
  device_ = connect(false, true, 0);
  ASSERT_TRUE(device_);
  EXPECT_EQ(device_->pid(), 0);  // a path without the device's ids
  Writes writes;
  ASSERT_TRUE(writes.subscribe(device_, devio::Delivery::Immediate));
  ASSERT_TRUE(device_->open());

  // No reader: a command that waits for its answer could never get it.
  EXPECT_FALSE(device_->write({0x10, 0xFF, 0, 0x10, 0, 0, 0}, true));
  // No Reads subscriber exists in this test.
  EXPECT_EQ(devio::error_record().err, devio::CannotPerformWriteWithoutReadThreadRunning);
  // 21 bytes is one more than the 20-byte report.
  EXPECT_FALSE(device_->write(std::vector<Byte>(21, 0x11), false));
  EXPECT_EQ(devio::error_record().err, devio::WriteExceedsCollectionSize);
  // A lone report id leaves nothing to write.
  EXPECT_FALSE(device_->write({0x10}, false));
  EXPECT_EQ(devio::error_record().err, devio::WriteTooShort);
  ASSERT_EQ(writes.writes.size(), 3u);
  // Every refusal still raised a Write event, with an empty report, and nothing reached the
  // backend.
  for (const auto& [report, err] : writes.writes) EXPECT_TRUE(report.empty());
  EXPECT_TRUE(backends_.bluetooth->gattWrites(kAddress).empty());

  // The process-wide option: writes are abandoned unannounced, and the device is told not
  // to notify.
  auto manager = devio::DeviceManager::create();
  ASSERT_TRUE(manager->config_set(devio::config::gatt_option, true));
  device_->verify_connection_following_timeout();  // configures the device again
  EXPECT_FALSE(device_->write({0x10, 0xFF, 0, 0x10, 0, 0, 0}, false));
  EXPECT_EQ(devio::error_record().err, devio::Abandoned);
  // Abandoned writes raise no Write event: the count stays at three.
  EXPECT_EQ(writes.writes.size(), 3u);
  EXPECT_FALSE(backends_.bluetooth->gattNotifying(kAddress));
  ASSERT_TRUE(manager->config_set(devio::config::gatt_option, false));
  manager->shutdown();
  // The fixture's queue is installed again after the manager's shutdown, so TearDown runs with it.
  devio::set_runloop(queue_);
  writes.unsubscribe(device_);
}

TEST_F(GattDeviceTest, AnIoCharacteristicWithoutClientConfigurationIsLeftOut) {
  // Without a client configuration descriptor the bus lists no transport.
  EXPECT_EQ(connect(false, false), nullptr);
  std::shared_ptr<devio::IWin32System> system;
  hid_bus_->lazyStart(nullptr, &system);
  // Built by hand on the service's path to show that opening it fails as well.
  auto device = std::make_shared<devio::GattDevice>(gatt_bus_, hid_bus_, system,
                                                    backends_.bluetooth->gattPath(kAddress));
  EXPECT_FALSE(device->open());
  EXPECT_EQ(devio::error_record().err, devio::GeneralFailure);
  // The failed open leaves no GATT handle open in the backend.
  EXPECT_EQ(backends_.bluetooth->openGattHandles(), 0);
}

}  // namespace
}  // namespace bttest
