// The time-outs of the HID transports. Tests shorten them; nothing else changes them.
#pragma once

#include <chrono>

namespace devio {

// How long a write may stay pending before it is cancelled.
inline constexpr std::chrono::milliseconds kWin32WriteTimeout{10000};
// The longest pause of a read thread between reads that keep failing with the same error
// (the pause doubles from 1 ms with every repetition).
inline constexpr std::chrono::milliseconds kWin32ReadRetryMaxPause{1000};
// How long a caller waits for the bus's notification thread to run a request.
inline constexpr std::chrono::milliseconds kWin32NotificationRequestTimeout{5000};

std::chrono::milliseconds win32_write_timeout();
std::chrono::milliseconds win32_notification_request_timeout();

// Test seams; a zero or negative value restores the default.
void set_win32_write_timeout_for_testing(std::chrono::milliseconds timeout);
void set_win32_notification_request_timeout_for_testing(std::chrono::milliseconds timeout);

}  // namespace devio
