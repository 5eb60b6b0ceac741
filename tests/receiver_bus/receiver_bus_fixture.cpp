/*
 * Runs the receiver bus tests on a simulated stack. The backend plugs a ReceiverTap rather than
 * the receiver. The tap then plugs the receiver with itself as host, so every report the receiver
 * sends passes through the tap's rewrite before it reaches the backend, while inject skips the
 * rewrite. The log classes record subscriber callbacks under their own mutexes, so the test thread
 * can read them while the stack delivers events. start must run once before bus, deviceInSlot,
 * settle or sentTo can find anything.
 */
#include "tests/receiver_bus/receiver_bus_fixture.h"

#include <cstdio>

#include "devio/config_items.h"
#include "devio/report.h"
#include "platform/usb_ids.h"

namespace rbtest {
namespace {

// For example, '+' and 0x1234 give "+1234". A uint16_t needs at most four hex digits, so the
// 16-byte buffer always holds the text.
std::string pidText(char sign, uint16_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%04X", sign, pid);
  return text;
}

}  // namespace

// ---- ReceiverTap ----

ReceiverTap::ReceiverTap(std::shared_ptr<sim::SimulatedReceiver> inner, uint16_t pid)
    : inner_(std::move(inner)), pid_(pid) {}

bool ReceiverTap::inject(Report report) {
  std::shared_ptr<sim::DeviceHost> host;
  uint64_t plug;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
    plug = plug_;
  }
  // The tap copies the host and plug id under the lock and calls the host only after releasing it.
  // The host can then call back into the tap without deadlocking on the non-recursive mutex. This
  // returns false until the tap has been plugged.
  return host && host->sendInput(plug, std::move(report));
}

void ReceiverTap::setRewrite(std::function<void(Report&)> rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

sim::DeviceDescription ReceiverTap::describe() const {
  sim::DeviceDescription d = inner_->describe();
  if (pid_ != 0) d.productId = pid_;
  // The override changes only the second collection, both its input and output lengths, and only
  // when the description has more than one collection.
  if (long_input_length != 0 && d.collections.size() > 1) {
    d.collections[1].inputReportByteLength = long_input_length;
    d.collections[1].outputReportByteLength = long_input_length;
  }
  return d;
}

void ReceiverTap::onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) {
  {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
    plug_ = plugId;
  }
  // The receiver gets the tap as its host, so its sendInput, unplug and plug calls come back here.
  // This needs the tap to be owned by a shared_ptr, as start does.
  inner_->onPlugged(weak_from_this(), plugId);
}

void ReceiverTap::onUnplugged(uint64_t plugId) {
  inner_->onUnplugged(plugId);
}

void ReceiverTap::onOutputReport(uint64_t plugId, size_t collection, Report report) {
  inner_->onOutputReport(plugId, collection, std::move(report));
}

bool ReceiverTap::sendInput(uint64_t plugId, Report report) {
  std::shared_ptr<sim::DeviceHost> host;
  {
    std::lock_guard lock(mutex_);
    // The rewrite runs under the lock, so it cannot race with setRewrite, and it must not call
    // back into the tap.
    if (rewrite_) rewrite_(report);
    host = host_.lock();
  }
  // A report the rewrite emptied is dropped but still reported as sent.
  if (report.empty()) return true;
  return host && host->sendInput(plugId, std::move(report));
}

void ReceiverTap::unplug(uint64_t plugId) {
  std::shared_ptr<sim::DeviceHost> host;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
  }
  if (host) host->unplug(plugId);
}

uint64_t ReceiverTap::plug(std::shared_ptr<sim::SimDevice>) {
  std::shared_ptr<sim::DeviceHost> host;
  {
    std::lock_guard lock(mutex_);
    host = host_.lock();
  }
  // The receiver comes back through the tap.
  return host ? host->plug(shared_from_this()) : 0;
}

// ---- Logs ----

void ArrivalLog::onDeviceArrival(std::shared_ptr<devio::IDevice> device) {
  std::lock_guard lock(mutex_);
  events_.push_back(pidText('+', device->pid()));
}

void ArrivalLog::onDeviceRemoval(std::shared_ptr<devio::IDevice> device) {
  std::lock_guard lock(mutex_);
  events_.push_back(pidText('-', device->pid()));
}

std::vector<std::string> ArrivalLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void ArrivalLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void ErrorLog::onUnreportedError(const char* where, devio::ErrorCode err, const char*,
                                 unsigned long) {
  std::lock_guard lock(mutex_);
  // A null location is stored as an empty string, and the text and system code are dropped.
  errors_.emplace_back(where != nullptr ? where : "", err);
}

std::vector<std::pair<std::string, devio::ErrorCode>> ErrorLog::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void LockLog::onLockingChange(std::shared_ptr<devio::IDevice>, int state, int error) {
  changes.update([&](auto& v) { v.emplace_back(state, error); });
}

void LinkLog::onConnect(std::shared_ptr<devio::IDevice>, bool) {
  std::lock_guard lock(mutex_);
  events_ += 'c';
}

void LinkLog::onDisconnect(std::shared_ptr<devio::IDevice>) {
  std::lock_guard lock(mutex_);
  events_ += 'd';
}

std::string LinkLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// ---- Fixture ----

ReceiverBusTest::ReceiverBusTest() {
  // Receivers are switched on before start so that the plugged receiver is built into a bus.
  // Arrivals arrive through the run loop that pump drives, while errors are recorded at once.
  stack.manager()->config_set(devio::config::receivers_active, true);
  EXPECT_TRUE(arrivals.subscribe(stack.manager(), devio::Delivery::RunLoop));
  EXPECT_TRUE(errors.subscribe(stack.manager(), devio::Delivery::Immediate));
}

void ReceiverBusTest::start(sim::ReceiverConfig config, uint16_t pid, sim::MouseConfig mouse_config,
                            sim::ReceiverFaults faults) {
  mouse = std::make_shared<sim::SimulatedMouse>(mouse_config);
  receiver = std::make_shared<sim::SimulatedReceiver>(std::move(config), mouse);
  receiver->setFaults(faults);
  tap = std::make_shared<ReceiverTap>(receiver, pid);
  tap->long_input_length = tapLongInputLength;
  plugId = stack.backend()->plug(tap);
  stack.start();
  ASSERT_TRUE(pump([&] { return bus() != nullptr; })) << "the receiver never became a bus";
}

std::shared_ptr<devio::TesselBus> ReceiverBusTest::bus() {
  for (const auto& device : stack.manager()->devices()) {
    if (auto b = std::dynamic_pointer_cast<devio::TesselBus>(device)) return b;
  }
  return nullptr;
}

std::shared_ptr<arvex_test::TestDevice> ReceiverBusTest::deviceInSlot(int slot_index) {
  auto b = bus();
  if (!b) return nullptr;
  // For example, a bus hardware path "P" and slot 2 give "P:2". Devices already marked removed are
  // skipped, so a stale entry with the same path is never returned.
  const std::string path = b->hardware_device()->path() + ":" + std::to_string(slot_index);
  for (const auto& device : stack.manager()->devices()) {
    if (device->path() == path && !device->removed()) {
      return std::dynamic_pointer_cast<arvex_test::TestDevice>(device);
    }
  }
  return nullptr;
}

bool ReceiverBusTest::pump(const std::function<bool()>& done) {
  return stack.pump(done);
}

void ReceiverBusTest::settle() {
  auto b = bus();
  ASSERT_TRUE(b);
  std::vector<devio::Byte> answer;
  // The answer comes after everything the receiver sent earlier, and drain then runs the events
  // those reports queued.
  ASSERT_TRUE(b->register_command(devio::kGetShortRegister, 0x00, {0, 0, 0}, answer));
  stack.drain();
}

std::vector<Report> ReceiverBusTest::sentTo(uint8_t device_index) const {
  std::vector<Report> out;
  for (const auto& path : stack.backend()->paths(plugId)) {
    for (auto& report : stack.backend()->received(path)) {
      // Byte 1 holds the device index, and reports shorter than two bytes are skipped.
      if (report.size() > 1 && report[1] == device_index) out.push_back(std::move(report));
    }
  }
  return out;
}

size_t ReceiverBusTest::featureTableRequests(uint8_t device_index) const {
  size_t n = 0;
  for (const auto& r : sentTo(device_index)) {
    if (r.size() < 4) continue;
    // A report with byte 2 equal to 0 counts only when the high nibble of byte 3 is 0. For
    // example, 0x0A counts but 0x1A does not.
    const bool getFeature = r[2] == 0x00 && (r[3] >> 4) == 0;
    const bool featureSet = r[2] == 0x01;
    if (getFeature || featureSet) ++n;
  }
  return n;
}

}  // namespace rbtest
