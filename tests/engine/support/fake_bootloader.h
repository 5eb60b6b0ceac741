// A device in bootloader mode for the engine's tests: one collection on usage page 0xFFB0
// (report id 0, 33 bytes each way) whose requests the test answers by hand.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb_ids.h"
#include "sim/hid/sim_device.h"

namespace enginetest {

class FakeBootloader : public sim::SimDevice {
 public:
  explicit FakeBootloader(uint16_t productId = platform::usb_ids::kReceiverBootloaderPid)
      : productId_(productId) {}

  sim::DeviceDescription describe() const override {
    sim::DeviceDescription d;
    d.vendorId = platform::usb_ids::kVendorId;
    d.productId = productId_;
    d.collections = {sim::vendorCollection(0xFFB0, 1, 0, 33)};
    return d;
  }
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override {
    std::lock_guard lock(mutex_);
    host_ = host;
    plugId_ = plugId;
  }
  void onUnplugged(uint64_t) override {}
  void onOutputReport(uint64_t, size_t, std::vector<uint8_t> report) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(report));
    cv_.notify_all();
  }

  std::optional<std::vector<uint8_t>> NextRequest() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !requests_.empty(); })) {
      return std::nullopt;
    }
    auto r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }
  void Send(std::vector<uint8_t> report) {
    std::shared_ptr<sim::DeviceHost> host;
    uint64_t plug;
    {
      std::lock_guard lock(mutex_);
      host = host_.lock();
      plug = plugId_;
    }
    if (host) host->sendInput(plug, std::move(report));
  }

 private:
  const uint16_t productId_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plugId_ = 0;
  std::deque<std::vector<uint8_t>> requests_;
};

}  // namespace enginetest
