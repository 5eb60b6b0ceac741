// The debugger output stream: a process-wide sink for diagnostic strings, off by default on
// Linux and the system's debugger output (OutputDebugStringW) by default on Windows.
// ARVEX_DEBUG_OUTPUT=stderr sends it to standard error, ARVEX_DEBUG_OUTPUT=<file> appends to
// that file. Tests capture it with setCaptureForTesting.
#pragma once

#include <functional>
#include <string_view>

namespace platform::debugout {

// Emits one string as is (callers include their own line feed). Thread-safe; a single
// call is never interleaved with another.
void write(std::string_view text);

// True when something receives the output (callers may skip formatting otherwise).
bool enabled();

// Replaces the sink; an empty function restores the one chosen by the environment.
void setCaptureForTesting(std::function<void(std::string_view)> sink);

}  // namespace platform::debugout
