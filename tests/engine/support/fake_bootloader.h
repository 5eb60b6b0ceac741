// A device in bootloader mode for the engine's tests: one collection on usage page 0xFFB0
// (report id 0, 33 bytes each way) whose requests the test answers by hand.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb_ids.h"
#include "tests/engine/support/bootloader_collection.h"

namespace enginetest {

class FakeBootloader : public BootloaderCollection {
 public:
  explicit FakeBootloader(uint16_t productId = platform::usb_ids::kReceiverBootloaderPid)
      : BootloaderCollection(productId) {}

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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> requests_;
};

}  // namespace enginetest
