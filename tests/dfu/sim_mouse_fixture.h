// A simulated mouse on its cable with its Devices made by the library's manager over the
// HID transports, quick to leave and come back, answering without the USB frame of latency.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/sim_stack.h"

namespace dfutest {

using namespace std::chrono_literals;

class SimMouseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<arvex_test::SimStack>();
    // No test here waits out a lost answer: a long wait costs nothing, and a machine busy
    // with other work (or a sanitizer) may well hold an answer back for a while.
    stack_->timings.answer_timeout_ms = 2000;
    stack_->timings.retries = 1;
    stack_->timings.ping_pause_base_ms = 0;
    stack_->timings.ping_pause_spread_ms = 0;
  }
  void TearDown() override {
    current_.reset();
    stack_.reset();
  }

  static sim::MouseConfig QuickConfig() {
    sim::MouseConfig c;
    // The mouse leaves a moment after its answer to a mode change; a machine busy with
    // other work can hold the library's reader back for more than a few milliseconds, and
    // an answer still unread when its device goes is lost with it.
    c.leaveDelay = 100ms;
    c.reappearDelay = 5ms;
    return c;
  }

  void PlugMouse(sim::MouseConfig config = QuickConfig(), sim::MouseFaults faults = {}) {
    mouse_ = std::make_shared<sim::SimulatedMouse>(config);
    faults.latency = 0us;
    mouse_->setFaults(faults);
    stack_->backend()->plug(mouse_);
    stack_->start();
  }

  // Waits until the manager announced the mouse's Device in the given mode (a new one
  // after every re-enumeration).
  bool FollowUntilMode(bool bootloader) {
    const uint16_t pid =
        bootloader ? platform::usb_ids::kMouseBootloaderPid : platform::usb_ids::kMousePid;
    auto next = stack_->waitForDevice(pid, current_);
    if (!next) return false;
    current_ = next;
    return true;
  }
  std::shared_ptr<devio::IDevice> Current() { return current_; }

  std::unique_ptr<arvex_test::SimStack> stack_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  std::shared_ptr<devio::IDevice> current_;
};

}  // namespace dfutest
