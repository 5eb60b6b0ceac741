// The library's diagnostic log: levelled lines, filtered per component tag, switched by the
// values under HKEY_CURRENT_USER "SOFTWARE\Kestova\devio" (Logging, LoggingLevel,
// TracingOutput, LogTags) and written to standard output and/or the debugger output.
//
// Log through DEVIO_LOG: when the log is off it costs a couple of flag tests and evaluates
// no argument. The format must be a string literal; text from a device or a file is always
// an argument ("%s"), never the format.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace devio {

enum LogLevel : int {
  kLogError = 0,
  kLogWarning = 1,
  kLogInfo = 2,
  kLogDebug = 3,
  kLogVerbose = 4,
};

// One per component, at namespace scope: `static devio::LogContext g_log("Device");`.
// A context without a tag (assertions) passes every tag filter.
class LogContext {
 public:
  LogContext();
  explicit LogContext(const char* tag);
  ~LogContext();
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;

  const std::vector<std::string>& tags() const { return tags_; }
  // Whether the tag filter lets this context through.
  bool passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  friend struct LogFilter;
  std::vector<std::string> tags_;
  std::atomic<bool> passes_{true};
};

namespace log_detail {
extern std::atomic<bool> g_initialised;
extern std::atomic<bool> g_enabled;
extern std::atomic<int> g_level;
void initialise();
}  // namespace log_detail

// True when a line of this level from this context would be written.
inline bool log_wanted(const LogContext& ctx, int level) {
  if (!log_detail::g_initialised.load(std::memory_order_acquire)) log_detail::initialise();
  return log_detail::g_enabled.load(std::memory_order_relaxed) &&
         level <= log_detail::g_level.load(std::memory_order_relaxed) && ctx.passes();
}

// The log call: "<tid> LEVEL - message\n", at most 1023 characters, cut inside the message so
// that the line feed stays. Never fails.
void log_write(const LogContext& ctx, int level, const char* format, ...) ARVEX_PRINTF_FORMAT(3, 4);

// Logs "%s(%d): ASSERT FAILURE! Expression: %s\n" at level 0 through the tagless context.
void log_assert_failure(const char* file, int line, const char* expression);

// Test seams: forget the registry values so that the next call reads them again, and send
// the standard-output half of the log to a function (empty: the real standard output).
void log_reset_for_testing();
void log_capture_stdout_for_testing(std::function<void(std::string_view)> sink);

}  // namespace devio

// The "" before the format makes anything but a literal a compile error.
#define DEVIO_LOG(ctx, level, format, ...)                                      \
  do {                                                                          \
    if (::devio::log_wanted((ctx), (level)))                                    \
      ::devio::log_write((ctx), (level), "" format __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// An internal consistency check: logs the failure, then ends the process.
#define DEVIO_ASSERT(label, expr)                            \
  do {                                                       \
    if (!(expr)) {                                           \
      ::devio::log_assert_failure((label), __LINE__, #expr); \
      std::abort();                                          \
    }                                                        \
  } while (0)
