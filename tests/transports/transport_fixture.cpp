#include "tests/transports/transport_fixture.h"

#include <thread>

#include "devio/os/win32_device.h"
#include "devio/os/win32_timeouts.h"
#include "devio/runloop.h"
#include "tests/support/environment.h"
#include "tests/support/wait.h"

namespace transports_test {

void FakeHid::onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
  plug_ = plugId;
}

bool FakeHid::send(std::vector<uint8_t> report) {
  std::shared_ptr<sim::DeviceHost> host;
  uint64_t plug;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
    plug = plug_;
  }
  return host && host->sendInput(plug, std::move(report));
}

sim::DeviceDescription twoCollectionDevice(uint16_t pid) {
  sim::DeviceDescription d;
  d.vendorId = 0x1209;
  d.productId = pid;
  d.product = "Arvex Tessaro";
  d.collections = {sim::vendorCollection(0xFF00, 1, 0x10, 7),
                   sim::vendorCollection(0xFF00, 2, 0x11, 20)};
  return d;
}

sim::DeviceDescription oneCollectionDevice(platform::hid::Caps caps, uint16_t vid, uint16_t pid) {
  sim::DeviceDescription d;
  d.vendorId = vid;
  d.productId = pid;
  d.product = "Arvex Tessaro";
  d.collections = {std::move(caps)};
  return d;
}

void PlugRecorder::onPlug(std::shared_ptr<devio::IHardwareDevice> d) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string("+").append(d->path()));
    plugged_.push_back(d);
  }
  if (on_event) on_event();
}

void PlugRecorder::onUnplug(std::shared_ptr<devio::IHardwareDevice> d) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string("-").append(d->path()));
  }
  if (on_event) on_event();
}

void PlugRecorder::onPowerChange(bool stand_by) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(stand_by ? "p1" : "p0");
  }
  if (on_event) on_event();
}

std::vector<std::string> PlugRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::shared_ptr<devio::IHardwareDevice>> PlugRecorder::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void ReadRecorder::onRead(std::vector<devio::Byte> report, bool, unsigned error, unsigned length) {
  Entry e{std::move(report), error, length};
  {
    // Recorded before the hook runs: a test that waits on what the hook sets then finds
    // the entry in place.
    std::lock_guard lock(mutex_);
    entries_.push_back(e);
  }
  if (on_read) on_read(e);
}

std::vector<ReadRecorder::Entry> ReadRecorder::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void WriteRecorder::onWrite(std::vector<devio::Byte> report, devio::ErrorCode err, unsigned sys) {
  std::lock_guard lock(mutex_);
  results_.emplace_back(err, sys);
  reports_.push_back(std::move(report));
}

std::vector<std::pair<devio::ErrorCode, unsigned>> WriteRecorder::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::vector<std::vector<devio::Byte>> WriteRecorder::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool eventually(const std::function<bool()>& done) {
  return arvex_test::waitUntil(done);
}

void TransportTest::SetUp() {
  home_ = std::make_unique<arvex_test::TempFolder>("arvex-transports-");
#ifdef _WIN32
  for (const char* var :
       {"ARVEX_DOCUMENTS_DIR", "ARVEX_USER_DATA_DIR", "ARVEX_COMMON_DATA_DIR", "TMP", "TEMP"}) {
#else
  for (const char* var : {"ARVEX_REGISTRY_DIR", "ARVEX_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME",
                          "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TMPDIR"}) {
#endif
    arvex_test::setEnvironment(var, home_->path());
  }
  devio::set_win32_write_timeout_for_testing(std::chrono::milliseconds(100));
  devio::set_win32_notification_request_timeout_for_testing(std::chrono::milliseconds(500));
  queue_ = std::make_shared<devio::RunLoopQueue>();
  devio::set_runloop(queue_);
  sim_ = sim::SimulatedHidBackend::create();
  bus_ = std::make_shared<TestBus>(sim_);
  bus_->lazyStart();
}

void TransportTest::TearDown() {
  drain();
  bus_.reset();
  devio::set_runloop(nullptr);
  queue_.reset();
  sim_.reset();
  devio::set_win32_write_timeout_for_testing({});
  devio::set_win32_notification_request_timeout_for_testing({});
  home_.reset();
}

uint64_t TransportTest::plug(std::shared_ptr<sim::SimDevice> device) {
  uint64_t id = sim_->plug(std::move(device));
  EXPECT_TRUE(sim_->waitHotplugIdle());
  EXPECT_TRUE(bus_->flush(std::chrono::seconds(2)));
  return id;
}

void TransportTest::unplug(uint64_t plugId) {
  sim_->unplug(plugId);
  EXPECT_TRUE(sim_->waitHotplugIdle());
  EXPECT_TRUE(bus_->flush(std::chrono::seconds(2)));
}

void TransportTest::drain() {
  if (!queue_) return;
  while (queue_->queued_events() > 0) queue_->call_event_from_runloop();
}

std::shared_ptr<devio::Win32Device> TransportTest::deviceFor(const std::string& path) {
  std::shared_ptr<devio::IWin32System> system;
  bus_->lazyStart(nullptr, &system);
  return std::make_shared<devio::Win32Device>(bus_, system, path);
}

}  // namespace transports_test
