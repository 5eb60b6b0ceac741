// The tool's trace lines, captured for one test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/debugout.h"

namespace backuptest {

// Collects the tool's trace text while it lives; the destructor clears the capture hook whichever
// instance set it.
class TraceCapture {
 public:
  TraceCapture() {
    platform::debugout::setCaptureForTesting([this](std::string_view text) {
      // The same lock as Text, so a copy is never taken in the middle of an append.
      std::lock_guard lock(mutex_);
      text_ += text;
    });
  }
  ~TraceCapture() { platform::debugout::setCaptureForTesting(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int Count(std::string_view what) {
    const std::string text = Text();
    int n = 0;
    // Each search restarts one past the last hit, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace backuptest
