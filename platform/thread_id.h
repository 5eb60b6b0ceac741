// The calling thread's number as the system knows it (what a debugger or a process viewer
// shows), for the logs' line prefixes.
#pragma once

#include <cstdint>

namespace platform {

uint64_t currentThreadId();

}  // namespace platform
