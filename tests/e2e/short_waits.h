// The device library's waits shortened on every device as it arrives, so that a run of the
// tool on the simulated devices meets a silent or late answer in milliseconds.
#pragma once

#include <memory>

#include "devio/device.h"
#include "devio/subscriber.h"

namespace e2e {

// The library's waits for a run on the simulated devices: a lost answer costs 30 ms.
inline devio::DeviceTimings ShortDeviceTimings() {
  devio::DeviceTimings t;
  t.answer_timeout_ms = 30;
  t.retries = 2;
  t.ping_pause_base_ms = 1;
  t.ping_pause_spread_ms = 1;
  t.connect_deferral_ms = 20;
  return t;
}

class ShortWaits : public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval> {
 public:
  explicit ShortWaits(devio::DeviceTimings timings) : timings_(timings) {}
  void onDeviceArrival(std::shared_ptr<devio::IDevice> d) override {
    if (auto device = std::dynamic_pointer_cast<devio::Device>(d)) device->set_timings(timings_);
  }

 private:
  devio::DeviceTimings timings_;
};

}  // namespace e2e
