// The library's log, switched on at the debug level and captured for one test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "devio/log.h"
#include "platform/registry.h"

namespace featuretest {

class LogCapture {
 public:
  // Writes the three logging values under the current user's key and installs the capture before
  // resetting the log, so the reset happens with both in place. The callback appends under mutex_,
  // so Has and Text can read while output is arriving.
  LogCapture() {
    using namespace platform::registry;
    Key key;
    Key::create(Hive::CurrentUser, kKey, key);
    key.writeDword("Logging", 1);
    key.writeDword("LoggingLevel", devio::kLogDebug);
    key.writeDword("TracingOutput", 1);  // standard output, which the test takes
    devio::log_capture_stdout_for_testing([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      text_ += text;
    });
    devio::log_reset_for_testing();
  }
  // Clears the capture first, because the callback holds this and must not be called once the
  // object is gone. Then it removes the key and resets the log again without it.
  ~LogCapture() {
    devio::log_capture_stdout_for_testing(nullptr);
    platform::registry::Key::remove(platform::registry::Hive::CurrentUser, kKey);
    devio::log_reset_for_testing();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Substring search over everything captured so far, so part of a line is enough to match.
  bool Has(std::string_view line) {
    std::lock_guard lock(mutex_);
    return text_.find(line) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  static constexpr char kKey[] = "SOFTWARE\\Kestova\\devio";
  std::mutex mutex_;
  std::string text_;
};

}  // namespace featuretest
