// A simulated mouse on its cable with its Devices made by the test's MouseManager, quick
// to leave and come back, answering without the USB frame of latency.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devio/runloop.h"
#include "sim/hid/simulated_hid_backend.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/dfu/sim_mouse_link.h"

namespace dfutest {

using namespace std::chrono_literals;

class SimMouseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = sim::SimulatedHidBackend::create();
    manager_ = std::make_shared<MouseManager>(backend_);
    devio::set_runloop(manager_);
  }
  void TearDown() override {
    if (mouse_) {
      if (auto plug = backend_->plugOf(*mouse_)) backend_->unplug(*plug);
    }
    manager_->StopAll();
    manager_->remove_runloop_events(nullptr, nullptr);
    devio::set_runloop(nullptr);
  }

  static sim::MouseConfig QuickConfig() {
    sim::MouseConfig c;
    c.leaveDelay = 5ms;
    c.reappearDelay = 5ms;
    return c;
  }

  void PlugMouse(sim::MouseConfig config = QuickConfig(), sim::MouseFaults faults = {}) {
    mouse_ = std::make_shared<sim::SimulatedMouse>(config);
    faults.latency = 0us;
    mouse_->setFaults(faults);
    backend_->plug(mouse_);
    backend_->waitHotplugIdle();
  }

  // Polls (bounded in real time) until `done`, letting the manager follow the mouse.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // Waits until the mouse is plugged in the given mode and its Device was announced.
  bool FollowUntilMode(bool bootloader) {
    return Until([&] {
      backend_->waitHotplugIdle();
      manager_->Follow(mouse_);
      auto device = Current();
      return device && device->pid() == (bootloader ? platform::usb_ids::kMouseBootloaderPid
                                                    : platform::usb_ids::kMousePid);
    });
  }
  void Drain() {
    while (manager_->queued_events() > 0) manager_->call_event_from_runloop();
  }
  std::shared_ptr<devio::IDevice> Current() {
    auto all = manager_->devices();
    return all.empty() ? nullptr : all.back();
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend_;
  std::shared_ptr<MouseManager> manager_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
};

}  // namespace dfutest
