// A private home for runs of the tool's dialog with its real drivers on the simulated
// devices: the device library fresh before and after, its writes bounded in milliseconds, and
// the receiver engine started anew once the simulated devices are gone.
#pragma once

#include <chrono>
#include <memory>

#include "app/simulation.h"
#include "devio/cdevio.h"
#include "devio/os/win32_timeouts.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"

namespace e2e {

class SimulatedToolHome : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    devio::cdevio().reset_for_testing();
    devio::set_win32_write_timeout_for_testing(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    devio::cdevio().shutdown();
    devio::cdevio().reset_for_testing();
    app_test::FreshReceiverEngine();
    sim_.reset();
    devio::set_win32_write_timeout_for_testing(std::chrono::milliseconds(0));
    TempHome::TearDown();
  }

  std::unique_ptr<app::Simulation> sim_;
};

}  // namespace e2e
