// The library's receiver bus as the manager builds it, on the simulated receiver with the
// simulated mouse paired to it: the manager with receivers active, its HID bus and combiner
// over the simulated backend, and the test's thread running the run-loop queue.
//
// The receiver is plugged through a tap that can make it pose as another receiver kind,
// put reports on its input as if the receiver had sent them, and rewrite its answers on
// their way to the host.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/idevice.h"
#include "devio/idevice_manager.h"
#include "devio/ireceiver.h"
#include "devio/subscriber.h"
#include "devio/tessel_bus.h"
#include "devio/tessel_device.h"
#include "sim/hid/sim_device.h"
#include "sim/mouse/simulated_mouse.h"
#include "sim/receiver/simulated_receiver.h"
#include "tests/support/sim_stack.h"
#include "tests/support/wait.h"

namespace rbtest {

using Report = std::vector<uint8_t>;

class ReceiverTap : public sim::SimDevice,
                    public sim::DeviceHost,
                    public std::enable_shared_from_this<ReceiverTap> {
 public:
  // pid 0 keeps the receiver's own product id.
  ReceiverTap(std::shared_ptr<sim::SimulatedReceiver> inner, uint16_t pid);

  // Puts a report on the receiver's input as if the receiver had sent it.
  bool inject(Report report);
  // Changes every report the receiver sends from now on; an emptied one is dropped.
  void setRewrite(std::function<void(Report&)> rewrite);
  // Before plugging: the length of the receiver's long reports (0: its own).
  uint16_t long_input_length = 0;

  // ---- SimDevice ----
  sim::DeviceDescription describe() const override;
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, Report report) override;

  // ---- DeviceHost, for the receiver ----
  bool sendInput(uint64_t plugId, Report report) override;
  void unplug(uint64_t plugId) override;
  uint64_t plug(std::shared_ptr<sim::SimDevice> device) override;

 private:
  const std::shared_ptr<sim::SimulatedReceiver> inner_;
  const uint16_t pid_;
  mutable std::mutex mutex_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plug_ = 0;
  std::function<void(Report&)> rewrite_;
};

// What the manager announced, in order: "+pid" for an arrival, "-pid" for a removal.
class ArrivalLog : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
 public:
  void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override;
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override;
  std::vector<std::string> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Where the manager was told of a background failure, and with which error.
class ErrorLog : public devio::Subscriber<devio::IDeviceManager::UnreportedError> {
 public:
  void onUnreportedError(const char* where, devio::ErrorCode err, const char* str,
                         unsigned long sys) override;
  std::vector<std::pair<std::string, devio::ErrorCode>> errors() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, devio::ErrorCode>> errors_;
};

// The pairing lock's changes as the bus announced them: {lock state, error}.
class LockLog : public devio::Subscriber<devio::IReceiver::LockingChange> {
 public:
  void onLockingChange(std::shared_ptr<devio::IDevice> receiver, int state, int error) override;
  arvex_test::Watched<std::vector<std::pair<int, int>>> changes;
};

// A device's connects and disconnects: 'c' and 'd'.
class LinkLog : public devio::Subscriber<devio::IDevice::Connect> {
 public:
  void onConnect(std::shared_ptr<devio::IDevice>, bool) override;
  void onDisconnect(std::shared_ptr<devio::IDevice>) override;
  std::string events() const;

 private:
  mutable std::mutex mutex_;
  std::string events_;
};

class ReceiverBusTest : public ::testing::Test {
 protected:
  ReceiverBusTest();

  // Plugs the receiver (posing as `pid` unless 0) with the mouse, and builds the stack.
  void start(sim::ReceiverConfig config = {}, uint16_t pid = 0, sim::MouseConfig mouse_config = {},
             sim::ReceiverFaults faults = {});
  // The manager's receiver bus, and the device it holds for the slot.
  std::shared_ptr<devio::TesselBus> bus();
  std::shared_ptr<arvex_test::TestDevice> deviceInSlot(int slot_index);
  // Runs the run-loop queue until `done` holds.
  bool pump(const std::function<bool()>& done);
  // Waits until everything the receiver sent so far was decoded and every event it caused
  // has run: one more register command goes the same way and is answered after them.
  void settle();
  // The reports the host sent to the receiver, on either collection, for one device index.
  std::vector<Report> sentTo(uint8_t device_index) const;
  // Feature-table requests among them: the root's GetFeature and the feature set's.
  size_t featureTableRequests(uint8_t device_index = 1) const;

  arvex_test::SimStack stack;
  std::shared_ptr<sim::SimulatedMouse> mouse;
  std::shared_ptr<sim::SimulatedReceiver> receiver;
  std::shared_ptr<ReceiverTap> tap;
  uint64_t plugId = 0;
  uint16_t tapLongInputLength = 0;  // ReceiverTap::long_input_length of the next start
  ArrivalLog arrivals;
  ErrorLog errors;
};

}  // namespace rbtest
