// Collects the engine log's messages while a test runs (every level, before the level
// switches), so that a test can wait for a line or count them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_log.h"

namespace enginetest {

class LogCapture {
 public:
  LogCapture() {
    engine::EngineLog::instance().setObserverForTesting([this](int, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
      cv_.notify_all();
    });
  }
  ~LogCapture() { engine::EngineLog::instance().setObserverForTesting({}); }

  size_t Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // Waits (real time, bounded) until `text` has been logged `count` times.
  bool WaitFor(const std::string& text, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) ++n;
      }
      return n >= count;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace enginetest
