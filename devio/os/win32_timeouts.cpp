/*
 * Keeps the current HID write and notification-request time-outs in process-wide atomics, in
 * milliseconds, starting from the header's defaults. The getters read them, and the test setters
 * store new values.
 */
#include "devio/os/win32_timeouts.h"

#include <atomic>

namespace devio {
namespace {
std::atomic<long long> g_write_ms{kWin32WriteTimeout.count()};
std::atomic<long long> g_request_ms{kWin32NotificationRequestTimeout.count()};
}  // namespace

std::chrono::milliseconds win32_write_timeout() {
  return std::chrono::milliseconds(g_write_ms.load());
}

std::chrono::milliseconds win32_notification_request_timeout() {
  return std::chrono::milliseconds(g_request_ms.load());
}

void set_win32_write_timeout_for_testing(std::chrono::milliseconds timeout) {
  // A zero or negative value stores the default instead; for example, 0 ms brings back 10000.
  g_write_ms = timeout.count() > 0 ? timeout.count() : kWin32WriteTimeout.count();
}

void set_win32_notification_request_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_request_ms = timeout.count() > 0 ? timeout.count() : kWin32NotificationRequestTimeout.count();
}

}  // namespace devio
