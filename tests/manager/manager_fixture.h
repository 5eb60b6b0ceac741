// A manager on the test's FakeBus, with the run-loop queue drained on the test thread and
// the arrivals, removals and unreported errors it produces recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devio/device.h"
#include "devio/device_manager.h"
#include "devio/subscriber.h"
#include "tests/manager/fake_bus.h"

namespace mgrtest {

// Records, in delivery order, the path of each arriving and removed device and the place and code
// of each unreported error; tests compare these vectors whole.
class Recorder : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>,
                 public devio::Subscriber<devio::IDeviceManager::UnreportedError> {
 public:
  void onDeviceArrival(std::shared_ptr<devio::IDevice> d) override {
    arrivals.push_back(d->path());
  }
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> d) override {
    removals.push_back(d->path());
  }
  void onUnreportedError(const char* where, devio::ErrorCode err, const char*,
                         unsigned long) override {
    errors.push_back(where);
    codes.push_back(err);
  }
  std::vector<std::string> arrivals, removals, errors;
  std::vector<devio::ErrorCode> codes;
};

// A receiver: a device that is also a bus, whose paired devices cannot be enumerated while
// `failing` is set.
class FakeReceiver : public devio::Device, public devio::IHardwareBus {
 public:
  using Device::Device;
  // Counts each call. While failing is set it leaves ReceiverEnumerationFailed in the error
  // record; the list is empty either way, so only the error tells a failure from a receiver with
  // nothing paired.
  std::vector<std::shared_ptr<devio::IHardwareDevice>> devices() override {
    ++enumerations;
    if (failing) devio::set_error(devio::ReceiverEnumerationFailed, "receiver");
    return {};
  }
  bool failing = true;
  int enumerations = 0;
};

class TestManager : public devio::DeviceManager {
 public:
  using DeviceManager::DeviceManager;
  // Receiver pids get a FakeReceiver in place of the default device. shared_from_this requires the
  // manager to be owned by a shared_ptr. Each receiver is kept so a test can change failing and
  // read enumerations.
  std::shared_ptr<devio::IDevice> makeDevice(std::shared_ptr<devio::IHardwareDevice> hw) override {
    if (!isReceiverPid(hw->pid())) return DeviceManager::makeDevice(hw);
    auto r = std::make_shared<FakeReceiver>(weak_from_this(), hw);
    // The manager's flag is copied when the receiver is made, so changing it later affects only
    // receivers made afterwards.
    r->failing = receiver_failing;
    r->initDevice(shared_from_this());
    receivers.push_back(r);
    return r;
  }
  static bool isReceiverPid(uint16_t pid) { return is_receiver_pid(pid); }
  bool receiver_failing = true;
  std::vector<std::shared_ptr<FakeReceiver>> receivers;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_shared<FakeBus>();
    // Counts how often the manager builds its bus stack: one lazy init plus one configuration
    // change gives 2.
    manager = std::make_shared<TestManager>([this](std::weak_ptr<devio::IDeviceManager>) {
      ++bus_builds;
      return bus;
    });
    // Installing the manager as the run loop makes queued calls land in its own queue, which
    // drain() empties on the test thread.
    devio::set_runloop(manager);
    // Recorder has two Subscriber bases, so each subscribe call must name its base.
    ASSERT_TRUE(recorder.devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>::subscribe(
        std::shared_ptr<devio::DeviceManager>(manager), devio::Delivery::Immediate));
    ASSERT_TRUE(recorder.devio::Subscriber<devio::IDeviceManager::UnreportedError>::subscribe(
        std::shared_ptr<devio::DeviceManager>(manager), devio::Delivery::Immediate));
  }
  void TearDown() override {
    manager->shutdown();
    devio::set_runloop(nullptr);
    manager.reset();
  }

  // Keeps going until the queue is empty, so calls queued by the calls it runs are run as well.
  void drain() {
    while (manager->queued_events() > 0) manager->call_event_from_runloop();
  }

  std::shared_ptr<FakeBus> bus;
  std::shared_ptr<TestManager> manager;
  Recorder recorder;
  int bus_builds = 0;
};

}  // namespace mgrtest
