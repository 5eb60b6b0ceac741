// Assembling one line of the diagnostic log in a fixed buffer, without the heap.
#pragma once

#include <cstddef>

namespace devio {

inline constexpr size_t kLogLineBuffer = 1024;  // lines hold at most 1023 characters

// The printed name of a level ("ERROR" .. "VERBOSE").
const char* log_level_name(int level);

// Writes "<%04ld> LEVEL - message\n" into `line` and returns its length. A line that would
// not fit is cut inside the message, keeping the final line feed.
size_t format_log_line(char (&line)[kLogLineBuffer], long thread_id, int level,
                       const char* message);

}  // namespace devio
