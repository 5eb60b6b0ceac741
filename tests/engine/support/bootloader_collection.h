// What every simulated receiver bootloader of the engine's tests shares: the one collection
// on usage page 0xFFB0 (report id 0, 33 bytes each way) under the bootloader's product id,
// and the way back to the host for its answers. How the commands are answered is each
// test double's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb_ids.h"
#include "sim/hid/sim_device.h"

namespace enginetest {

class BootloaderCollection : public sim::SimDevice {
 public:
  explicit BootloaderCollection(uint16_t productId) : productId_(productId) {}

  sim::DeviceDescription describe() const override {
    sim::DeviceDescription d;
    d.vendorId = platform::usb_ids::kVendorId;
    d.productId = productId_;
    d.collections = {sim::vendorCollection(0xFFB0, 1, 0, 33)};
    return d;
  }
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override {
    std::lock_guard lock(hostMutex_);
    host_ = host;
    plugId_ = plugId;
  }
  void onUnplugged(uint64_t) override {}

  // One input report to the host, if the bootloader is plugged.
  void Send(std::vector<uint8_t> report) {
    std::shared_ptr<sim::DeviceHost> host;
    uint64_t plug;
    {
      std::lock_guard lock(hostMutex_);
      host = host_.lock();
      plug = plugId_;
    }
    if (host) host->sendInput(plug, std::move(report));
  }

 private:
  const uint16_t productId_;
  std::mutex hostMutex_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plugId_ = 0;
};

}  // namespace enginetest
