// The device library's waits shortened on every device as it arrives, so that a run of the
// tool on the simulated devices meets a silent or late answer in milliseconds.
#pragma once

#include <memory>

#include "devio/device.h"
#include "devio/subscriber.h"

namespace e2e {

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
