// The BlueZ backend on a private bus with the bluez5 mock: radios and devices as bluetoothd
// shows them, their events, and the vendor GATT service carrying one feature command and
// its answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "devio/runloop.h"
#include "devio/runloop_queue.h"
#include "platform/bluetooth.h"
#include "sim/hid/simulated_hid_backend.h"
#include "tests/bluetooth/bluetooth_stack.h"
#include "tests/bluetooth/mock_bluez.h"

namespace bttest {
namespace {

namespace bt = platform::bluetooth;
using Type = bt::Event::Type;

// Drives the BlueZ backend against the python-dbusmock bluez5 template on a private bus. Each test
// changes the mock through MockBluez, waits in Events for the backend event that change should
// cause, then checks the backend's queries. SetUp subscribes the fixture's backend before any test
// step, so every event lands in one ordered list that the waits consume in turn. A test's waits
// therefore have to follow the order in which the events happen. kWait bounds each wait, so a
// missing event fails after ten seconds instead of hanging the run.
constexpr auto kWait = std::chrono::seconds(10);
constexpr const char* kMouse = "00:00:5E:00:53:A1";

// Every event of the backend, and a wait for the one a test expects.
class Events {
 public:
  // The lock and notify_all let a waitFor blocked on another thread rescan the list as soon as an
  // event arrives.
  void add(const bt::Event& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits for an event that `match` accepts, after those already taken.
  bool waitFor(const std::function<bool(const bt::Event&)>& match, bt::Event* out = nullptr) {
    // The scan resumes at next_ and consumes every event it passes, matching or not, so an event
    // from before the awaited one can never be matched afterwards. Returns false once kWait passes
    // without a match; out is written only on a match.
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kWait, [&] {
      for (; next_ < events_.size(); ++next_) {
        if (match(events_[next_])) {
          if (out != nullptr) *out = events_[next_];
          // The matched event is consumed as well, because returning skips the loop's own
          // increment.
          ++next_;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<bt::Event> events_;
  // Index of the first event that no wait has looked at yet.
  size_t next_ = 0;
};

class BluezBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    // The backend is pointed at the mock's bus address, so it never sees the machine's own
    // bluetoothd.
    backend_ = bt::makeBluezBackend(mock_.address());
    // A result of 0 means success; the id written to subscription_ is what TearDown hands back.
    ASSERT_EQ(backend_->subscribe([this](const bt::Event& e) { events_.add(e); }, subscription_),
              0u);
  }
  void TearDown() override {
    // Unsubscribing and dropping the backend here matters because events_ is declared after
    // backend_ and so is destroyed first; a late callback would otherwise reach a destroyed list.
    if (backend_) backend_->unsubscribe(subscription_);
    backend_.reset();
  }

  // An LE device with the vendor's ids, paired to hci0.
  std::string addPairedLeDevice() {
    const std::string path = mock_.addDevice("hci0", kMouse, "Arvex Tessaro");
    mock_.pairDevice("hci0", kMouse);
    mock_.setDeviceString(path, "Modalias", "usb:v1209pA7E2d0001");
    mock_.setDeviceStrings(path, "UUIDs",
                           {"00001812-0000-1000-8000-00805f9b34fb", bt::kQrpGattUuid});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(mock_.lastCallOk()) << mock_.error();
    // This wait returns only once the backend has applied both the Modalias and the UUIDs, so
    // callers start from an LE device that already carries product id 0xA7E2.
    EXPECT_TRUE(events_.waitFor([](const bt::Event& e) {
      return e.type == Type::DeviceChanged && e.device.kind == bt::Kind::Le &&
             e.device.productId == 0xA7E2;
    }));
    return path;
  }

  MockBluez mock_;
  std::shared_ptr<bt::Backend> backend_;
  Events events_;
  uint64_t subscription_ = 0;
};

TEST_F(BluezBackendTest, RadiosAndDevicesAppearConnectDisconnectAndGo) {
  std::vector<bt::Radio> radios;
  ASSERT_EQ(backend_->radios(radios), 0u);
  // With no adapter yet, radios succeeds with an empty list rather than failing.
  EXPECT_TRUE(radios.empty());

  const std::string adapter = mock_.addAdapter("hci0", "host");
  bt::Event e;
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) { return e.type == Type::RadioArrival; }, &e));
  EXPECT_EQ(e.radio, "/org/bluez/hci0");
  ASSERT_EQ(backend_->radios(radios), 0u);
  ASSERT_EQ(radios.size(), 1u);
  EXPECT_EQ(radios[0].id, adapter);
  // The address the mock template assigns to the adapter it creates.
  EXPECT_EQ(radios[0].address, "00:01:02:03:04:05");

  // A classic device: seen, then paired, then its link comes and goes.
  const std::string device = mock_.addDevice("hci0", kMouse, "Arvex Tessaro");
  // A device the radio has only seen arrives as a DeviceChanged whose old and new states are both
  // unpaired, not as an event type of its own.
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) {
    return e.type == Type::DeviceChanged && !e.device.paired && !e.previous.paired;
  }));
  mock_.pairDevice("hci0", kMouse);
  ASSERT_TRUE(events_.waitFor(
      [](const bt::Event& e) {
        return e.type == Type::DeviceChanged && e.device.paired && !e.previous.paired;
      },
      &e));
  EXPECT_EQ(e.device.address, kMouse);
  EXPECT_EQ(e.device.radio, "/org/bluez/hci0");
  EXPECT_EQ(e.device.kind, bt::Kind::Classic);
  EXPECT_EQ(e.device.name, "Arvex Tessaro");

  mock_.connectDevice("hci0", kMouse);
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) {
    return e.type == Type::DeviceChanged && e.device.connected && !e.previous.connected;
  }));
  bt::DeviceInfo info;
  // The address is given in lower case here and in upper case to the mock, so the lookup has to
  // ignore case.
  ASSERT_EQ(backend_->deviceInfo("/org/bluez/hci0", "00:00:5e:00:53:a1", info), 0u);
  EXPECT_TRUE(info.connected);
  EXPECT_TRUE(info.paired);

  mock_.disconnectDevice("hci0", kMouse);
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) {
    return e.type == Type::DeviceChanged && !e.device.connected && e.previous.connected;
  }));
  ASSERT_EQ(backend_->deviceInfo("/org/bluez/hci0", kMouse, info), 0u);
  EXPECT_FALSE(info.connected);

  // Forgotten by the radio.
  mock_.removeDevice(adapter, device);
  ASSERT_TRUE(
      events_.waitFor([](const bt::Event& e) { return e.type == Type::DeviceRemoved; }, &e));
  EXPECT_EQ(e.device.address, kMouse);
  // Once removed, the device is unknown to the backend rather than merely disconnected.
  EXPECT_EQ(backend_->deviceInfo("/org/bluez/hci0", kMouse, info), bt::kErrorNotFound);

  // A radio that leaves takes its devices along, without device events.
  mock_.addDevice("hci0", "00:00:5E:00:53:A2", "Other");
  mock_.removeAdapter("hci0");
  // Only RadioRemoval is awaited; the second device was never awaited either, yet it must be gone
  // from devices below.
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) { return e.type == Type::RadioRemoval; }, &e));
  EXPECT_EQ(e.radio, "/org/bluez/hci0");
  ASSERT_EQ(backend_->radios(radios), 0u);
  EXPECT_TRUE(radios.empty());
  std::vector<bt::DeviceInfo> devices;
  ASSERT_EQ(backend_->devices(devices), 0u);
  EXPECT_TRUE(devices.empty());
}

TEST_F(BluezBackendTest, StartsWithWhatBluetoothdHasAlready) {
  mock_.addAdapter("hci0", "host");
  mock_.addAdapter("hci1", "second");
  addPairedLeDevice();
  // A second backend reads it all at its start.
  auto fresh = bt::makeBluezBackend(mock_.address());
  // The fresh backend has no subscription; its answers come from what it read while starting.
  std::vector<bt::Radio> radios;
  ASSERT_EQ(fresh->radios(radios), 0u);
  EXPECT_EQ(radios.size(), 2u);
  std::vector<bt::DeviceInfo> devices;
  ASSERT_EQ(fresh->devices(devices), 0u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, bt::Kind::Le);
  // Vendor id 0x1209 comes from the Modalias set in addPairedLeDevice.
  EXPECT_EQ(devices[0].vendorId, 0x1209);
  EXPECT_TRUE(devices[0].paired);
}

TEST_F(BluezBackendTest, TheVendorServiceCarriesAFeatureCommandAndItsAnswer) {
  mock_.addAdapter("hci0", "host");
  const std::string device = addPairedLeDevice();
  mock_.connectDevice("hci0", kMouse);
  const std::string service = mock_.addQrpService(device);
  ASSERT_TRUE(mock_.lastCallOk()) << mock_.error();
  bt::Event arrival;
  ASSERT_TRUE(
      events_.waitFor([](const bt::Event& e) { return e.type == Type::GattArrival; }, &arrival));
  // The path is "bluez:", the service's object path, the vendor service UUID in braces, then the
  // ids from the Modalias; product A7E2 and revision 0001 appear, for example, as
  // "_pid&a7e2_rev&0001".
  const std::string expected =
      "bluez:" + service + "#{" + bt::kQrpGattUuid + "}_dev_vid&021209_pid&a7e2_rev&0001";
  std::string lowered = expected;
  // The backend reports the whole path in lower case, object path and UUID included, so the
  // expectation is lowered byte by byte.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(arrival.path, lowered);
  EXPECT_EQ(arrival.radio, "/org/bluez/hci0");

  std::vector<bt::GattInterface> interfaces;
  // One interface per vendor service found, carrying its device's address in the form the mock was
  // given.
  ASSERT_EQ(backend_->gattInterfaces(interfaces), 0u);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].address, kMouse);

  std::unique_ptr<bt::GattService> gatt;
  ASSERT_EQ(backend_->openGatt(arrival.path, gatt), 0u);
  std::vector<bt::GattAttribute> services, characteristics, descriptors;
  ASSERT_EQ(gatt->services(services), 0u);
  ASSERT_EQ(services.size(), 1u);
  // 0x0010 and 0x0011 are the handles of the mock's service and characteristic; the
  // characteristic's object is the "char0011" read back below.
  EXPECT_EQ(services[0].handle, 0x0010);
  ASSERT_EQ(gatt->characteristics(services[0].handle, characteristics), 0u);
  ASSERT_EQ(characteristics.size(), 1u);
  const auto io = characteristics[0];
  EXPECT_EQ(io.handle, 0x0011);
  EXPECT_EQ(io.uuid, bt::kQrpGattVariableUuid);
  EXPECT_EQ(io.properties, bt::kPropWriteWithoutResponse | bt::kPropNotify);
  ASSERT_EQ(gatt->descriptors(io.handle, descriptors), 0u);
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].uuid, bt::kClientConfigurationUuid);
  std::vector<uint8_t> value;
  ASSERT_EQ(gatt->readValue(io.handle, value), 0u);
  // The characteristic's value as the mock first holds it.
  EXPECT_EQ(value, std::vector<uint8_t>{0x01});

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> notified;
  uint64_t id = 0;
  // The callback may run on the backend's thread, so it records into notified under m and wakes
  // the wait below.
  ASSERT_EQ(gatt->subscribeValue(
                io.handle,
                [&](uint16_t handle, const std::vector<uint8_t>& v) {
                  EXPECT_EQ(handle, 0x0011);
                  std::lock_guard<std::mutex> lock(m);
                  notified.push_back(v);
                  cv.notify_all();
                },
                id),
            0u);
  ASSERT_EQ(gatt->setClientConfiguration(descriptors[0].handle, true, false), 0u);
  // Asking twice is no error: bluetoothd already notifies for us.
  ASSERT_EQ(gatt->setClientConfiguration(descriptors[0].handle, true, false), 0u);

  // Root feature, "get feature index" of 0x0003, software id 0xA: as the variable-length
  // characteristic carries it, from the feature index on, trailing zeros left out.
  const std::vector<uint8_t> command = {0x00, 0x0A, 0x00, 0x03};
  ASSERT_EQ(gatt->writeValue(io.handle, command, true), 0u);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !notified.empty(); }));
    // The 18-byte answer is the notification value as sent, with the software id 0x0A echoed in
    // its second byte.
    std::vector<uint8_t> answer(18, 0);
    answer[1] = 0x0A;
    answer[2] = 0x02;  // index of 0x0003
    answer[4] = 0x02;  // its version
    EXPECT_EQ(notified[0], answer);
  }
  // The mock records every value written to the characteristic with the write type it was given;
  // writeValue with true shows up as "command".
  const auto writes = mock_.writes(service + "/char0011");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, command);
  EXPECT_EQ(writes[0].second, "command");

  // The service leaves with the link: the handle says so.
  mock_.removeQrpService(device);
  ASSERT_TRUE(events_.waitFor(
      [&](const bt::Event& e) { return e.type == Type::GattRemoval && e.path == arrival.path; }));
  // After GattRemoval the handle is still open but refuses I/O as not connected; only close makes
  // it invalid, and the path that left can no longer be opened.
  EXPECT_EQ(gatt->writeValue(io.handle, command, true), platform::hid::kErrorDeviceNotConnected);
  gatt->close();
  EXPECT_EQ(gatt->services(services), platform::hid::kErrorInvalidHandle);
  EXPECT_EQ(backend_->openGatt(arrival.path, gatt), platform::hid::kErrorFileNotFound);
}

// bluetoothd exports a service's objects one by one; only a device with its services
// resolved has a vendor service that can be opened whole.
TEST_F(BluezBackendTest, TheVendorServiceArrivesOnceItsDeviceHasResolvedItsServices) {
  mock_.addAdapter("hci0", "host");
  const std::string device = addPairedLeDevice();
  mock_.connectDevice("hci0", kMouse);
  // The service is exported with its client configuration but with the device's services not
  // resolved, so the backend must not offer it yet.
  mock_.addQrpService(device, true, false);
  ASSERT_TRUE(mock_.lastCallOk()) << mock_.error();
  // A later change of the same device: everything before it has been seen by then.
  mock_.setDeviceString(device, "Alias", "Tessaro");
  // The alias change serves as a barrier: once its DeviceChanged arrives, the backend has handled
  // the service's earlier exports, so the empty list below shows the service held back, not merely
  // late.
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) {
    return e.type == Type::DeviceChanged && e.device.name == "Tessaro";
  }));
  std::vector<bt::GattInterface> interfaces;
  ASSERT_EQ(backend_->gattInterfaces(interfaces), 0u);
  EXPECT_TRUE(interfaces.empty());

  // Marking the services resolved is what releases the GattArrival.
  mock_.setServicesResolved(device, true);
  bt::Event arrival;
  ASSERT_TRUE(
      events_.waitFor([](const bt::Event& e) { return e.type == Type::GattArrival; }, &arrival));
  std::unique_ptr<bt::GattService> gatt;
  ASSERT_EQ(backend_->openGatt(arrival.path, gatt), 0u);
  std::vector<bt::GattAttribute> services, characteristics, descriptors;
  ASSERT_EQ(gatt->services(services), 0u);
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(gatt->characteristics(services[0].handle, characteristics), 0u);
  ASSERT_EQ(characteristics.size(), 1u);
  ASSERT_EQ(gatt->descriptors(characteristics[0].handle, descriptors), 0u);
  EXPECT_EQ(descriptors.size(), 1u);
}

// The library's GATT transport over BlueZ: discovery, notifications switched on, one feature
// command written and its answer read back as a report.
TEST_F(BluezBackendTest, TheLibrarysGattTransportSpeaksThroughBluez) {
  mock_.addAdapter("hci0", "host");
  const std::string device = addPairedLeDevice();
  mock_.connectDevice("hci0", kMouse);
  const std::string service = mock_.addQrpService(device);
  ASSERT_TRUE(events_.waitFor([](const bt::Event& e) { return e.type == Type::GattArrival; }));

  // The run loop is installed before BtHidBus is built and started. It is cleared only after every
  // object of the stack has been released at the end.
  auto queue = std::make_shared<devio::RunLoopQueue>();
  devio::set_runloop(queue);
  auto hid = std::make_shared<BtHidBus>(std::weak_ptr<devio::IDeviceManager>(),
                                        sim::SimulatedHidBackend::create(), backend_);
  hid->init();
  // The GATT bus is the HID bus's first secondary bus and lists one transport for the vendor
  // service.
  auto gatt = hid->secondary_busses().at(0);
  auto listed = gatt->devices();
  ASSERT_EQ(listed.size(), 1u);
  auto transport = listed[0];
  EXPECT_EQ(transport->pid(), 0xA7E2);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<devio::Byte>> reads;
  class Reads : public devio::Subscriber<devio::IHardwareDevice::Read> {
   public:
    std::function<void(std::vector<devio::Byte>)> seen;
    void onRead(std::vector<devio::Byte> r, bool, unsigned, unsigned) override { seen(r); }
  } recorder;
  recorder.seen = [&](std::vector<devio::Byte> r) {
    std::lock_guard<std::mutex> lock(m);
    reads.push_back(std::move(r));
    cv.notify_all();
  };
  // Subscribed before open, so the answer to the write below cannot be missed.
  ASSERT_TRUE(recorder.subscribe(transport, devio::Delivery::Immediate));
  ASSERT_TRUE(transport->open());
  // The transport drops the report id 0x10, the 0xFF and the trailing zero, so these seven bytes
  // reach the mock as the four checked below.
  ASSERT_TRUE(transport->write({0x10, 0xFF, 0x00, 0x0A, 0x00, 0x03, 0x00}, true));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !reads.empty(); }));
    // The 18-byte notification comes back as a 20-byte report with 0x11 and 0xFF in front, so
    // value byte n lands at report byte n+2. For example, the software id 0x0A moves from byte 1
    // to byte 3.
    std::vector<devio::Byte> answer(20, 0);
    answer[0] = 0x11;
    answer[1] = 0xFF;
    answer[3] = 0x0A;
    answer[4] = 0x02;
    answer[6] = 0x02;
    EXPECT_EQ(reads[0], answer);
  }
  const auto writes = mock_.writes(service + "/char0011");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x03}));
  // Released in reverse order of creation, each reference dropped before the run loop is cleared.
  recorder.unsubscribe(transport);
  transport->close();
  listed.clear();
  transport.reset();
  gatt.reset();
  hid.reset();
  devio::set_runloop(nullptr);
}

TEST(BluezBackendWithoutBus, IsLikeAMachineWithoutBluetooth) {
  auto backend = bt::makeBluezBackend("unix:path=/nonexistent/arvex-test-bus");
  std::vector<bt::Radio> radios;
  // With no bus to reach, the backend still exists but answers both queries and subscriptions with
  // kErrorModNotFound.
  EXPECT_EQ(backend->radios(radios), platform::hid::kErrorModNotFound);
  uint64_t id = 0;
  EXPECT_EQ(backend->subscribe([](const bt::Event&) {}, id), platform::hid::kErrorModNotFound);
}

}  // namespace
}  // namespace bttest
