// A Device as the tool gets it: the library's manager on the simulated HID backend, the
// simulated mouse on its cable, the run-loop queue run on the test's thread, short
// time-outs, and logs of what went over the wire and how the Device classified it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "devio/device.h"
#include "devio/feature.h"
#include "devio/subscriber.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/sim_stack.h"
#include "tests/support/wait.h"

namespace devtest {

using namespace std::chrono_literals;
using arvex_test::TestDevice;
using Report = std::vector<uint8_t>;

// Records the device's connect events.
class ConnectLog : public devio::Subscriber<devio::IDevice::Connect> {
 public:
  void onConnect(std::shared_ptr<devio::IDevice>, bool by_us) override {
    ++connects;
    last_configured_by_us = by_us;
  }
  void onDisconnect(std::shared_ptr<devio::IDevice>) override { ++disconnects; }
  void onFirmwareChanged(std::shared_ptr<devio::IDevice>) override { ++firmware_changes; }
  int connects = 0, disconnects = 0, firmware_changes = 0;
  bool last_configured_by_us = false;
};

// Every report the Device read, with its classification, in the order read.
class ReportLog : public devio::Subscriber<devio::IDevice::Report> {
 public:
  struct Entry {
    std::vector<uint8_t> report;
    unsigned error;
    int type;
  };
  void onReport(std::vector<devio::Byte> report, unsigned error, unsigned, int type) override {
    entries.update([&](std::vector<Entry>& all) {
      all.push_back({std::move(report), error, type});
    });
  }
  // Waits until a report for which `match` holds has been classified, the `from`th or a
  // later one.
  bool waitFor(const std::function<bool(const Entry&)>& match, size_t from = 0) {
    return entries.waitFor([&](const std::vector<Entry>& all) {
      for (size_t i = from; i < all.size(); ++i) {
        if (match(all[i])) return true;
      }
      return false;
    });
  }
  size_t count() const { return entries.get().size(); }
  arvex_test::Watched<std::vector<Entry>> entries;
};

// Whether the report read begins with these bytes (the transport pads it to its length).
inline bool startsWith(const ReportLog::Entry& e, const std::vector<uint8_t>& prefix) {
  return e.report.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), e.report.begin());
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack = std::make_unique<arvex_test::SimStack>();
    stack->timings.answer_timeout_ms = 100;
    stack->timings.ping_pause_base_ms = 0;
    stack->timings.ping_pause_spread_ms = 0;
    stack->timings.connect_deferral_ms = 100;
    stack->timings.deactivation_delay_ms = 50;
    stack->manager()->swid(12);
  }

  void TearDown() override {
    device.reset();
    last_.reset();
    stack.reset();
  }

  static sim::MouseConfig withFirmware(uint16_t version, uint16_t build) {
    sim::MouseConfig c;
    c.mainFirmware = {version, build};
    return c;
  }

  // Plugs a new mouse (unplugging the one before) and waits for its Device.
  void makeDevice(const sim::MouseConfig& config = {}) {
    device.reset();
    if (mouse) {
      if (auto plug = stack->backend()->plugOf(*mouse)) stack->backend()->unplug(*plug);
      if (last_) {
        ASSERT_TRUE(pump([&] { return last_->removed(); }));
      }
    }
    mouse = std::make_shared<sim::SimulatedMouse>(config);
    setFaults({});
    stack->backend()->plug(mouse);
    stack->start();
    device = stack->waitForDevice(platform::usb_ids::kMousePid, last_);
    ASSERT_NE(device, nullptr);
    last_ = device;
    writes = std::make_unique<arvex_test::WriteLog>();
    reports = std::make_unique<ReportLog>();
    ASSERT_TRUE(writes->subscribe(device, devio::Delivery::Immediate));
    ASSERT_TRUE(reports->subscribe(device, devio::Delivery::Immediate));
  }

  // Fault knobs of the mouse, always without the USB frame of latency.
  void setFaults(sim::MouseFaults faults) {
    faults.latency = 0us;
    mouse->setFaults(faults);
  }

  bool pump(const std::function<bool()>& done) { return stack->pump(done); }
  void drain() { stack->drain(); }

  template <class I>
  std::shared_ptr<I> feature(int id) {
    return devio::feature_as<I>(*device, id);
  }

  // The paths of the mouse's short and long collections.
  std::string collectionPath(uint16_t usage) {
    return stack->backend()->pathOf(*stack->backend()->plugOf(*mouse), 0xFF00, usage);
  }

  std::unique_ptr<arvex_test::SimStack> stack;
  std::shared_ptr<sim::SimulatedMouse> mouse;
  std::shared_ptr<TestDevice> device;
  std::unique_ptr<arvex_test::WriteLog> writes;
  std::unique_ptr<ReportLog> reports;

 private:
  std::shared_ptr<TestDevice> last_;  // the Device of the mouse plugged last
};

}  // namespace devtest
