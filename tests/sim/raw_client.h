// A raw host for tests: opens every collection of one plug, reads each on its own thread
// and merges what arrives, like the library's combined device does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/sync.h"
#include "sim/hid/simulated_hid_backend.h"

namespace simtest {

using Report = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct ReadResult {
  uint32_t error = 0;
  Report report;
};

class RawClient {
 public:
  RawClient(platform::hid::Backend& backend, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
      std::unique_ptr<platform::hid::Device> d;
      EXPECT_EQ(backend.open(path, d), 0u) << path;
      if (!d) continue;
      platform::hid::Caps caps;
      EXPECT_EQ(d->getCaps(caps), 0u);
      lengths_.push_back(caps.outputReportByteLength);
      devices_.push_back(std::move(d));
    }
    for (auto& d : devices_) {
      threads_.emplace_back([this, dev = d.get()] { readLoop(dev); });
    }
  }
  ~RawClient() {
    stop_.set();
    for (auto& t : threads_) t.join();
  }

  // Writes to the first collection long enough, padded to its length (as the library's
  // transports do).
  uint32_t write(Report r, std::chrono::milliseconds timeout = 1000ms) {
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (lengths_[i] < r.size()) continue;
      r[0] = r.size() <= 7 ? 0x10 : 0x11;
      r.resize(lengths_[i], 0);
      return devices_[i]->write(r, timeout);
    }
    return platform::hid::kErrorInvalidParameter;
  }

  // Writes the report as it is to the first collection whose output length is its size.
  uint32_t writeRaw(const Report& r, std::chrono::milliseconds timeout = 1000ms) {
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (lengths_[i] == r.size()) return devices_[i]->write(r, timeout);
    }
    return platform::hid::kErrorInvalidParameter;
  }

  std::optional<ReadResult> next(std::chrono::milliseconds timeout = 2000ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    ReadResult r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  // Sends a command and returns the next report (answer or not).
  // Without one (a failed read ends the reader with an empty report), a long report of
  // zeros comes back after the failure is recorded, so that a caller reading its fields
  // fails its checks rather than reading past the end.
  Report exchange(const Report& cmd) {
    EXPECT_EQ(write(cmd), 0u);
    auto r = next();
    if (r && r->error == 0 && r->report.size() >= 7) return r->report;
    ADD_FAILURE() << (r ? "read failed: " + std::to_string(r->error) : std::string("no answer"));
    return Report(20, 0);
  }

  bool quiet(std::chrono::milliseconds d = 30ms) { return !next(d).has_value(); }

 private:
  void readLoop(platform::hid::Device* dev) {
    for (;;) {
      Report r;
      uint32_t e = dev->read(r, -1ms, &stop_);
      if (e == platform::hid::kErrorOperationAborted) return;
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back({e, std::move(r)});
      cv_.notify_all();
      if (e != 0) return;  // disconnected or failed: the reader ends
    }
  }

  std::vector<std::unique_ptr<platform::hid::Device>> devices_;
  std::vector<uint16_t> lengths_;
  std::vector<std::thread> threads_;
  platform::Event stop_{true};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ReadResult> queue_;
};

// Collects hot-plug events.
class HotplugLog {
 public:
  explicit HotplugLog(platform::hid::Backend& b) : backend_(b) {
    EXPECT_EQ(b.subscribe(
                  [this](const platform::hid::HotplugEvent& e) {
                    std::lock_guard<std::mutex> lock(m_);
                    events_.push_back(e);
                    threads_.push_back(std::this_thread::get_id());
                    cv_.notify_all();
                  },
                  id_),
              0u);
  }
  ~HotplugLog() { backend_.unsubscribe(id_); }

  // Waits until `n` events arrived; returns them all.
  std::vector<platform::hid::HotplugEvent> waitFor(size_t n, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, t, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(m_);
    return threads_;
  }

 private:
  platform::hid::Backend& backend_;
  uint64_t id_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<platform::hid::HotplugEvent> events_;
  std::vector<std::thread::id> threads_;
};

}  // namespace simtest
