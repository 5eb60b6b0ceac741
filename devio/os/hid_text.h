// Text helpers of the HID transports: ASCII-only lower-casing of paths and instance ids,
// and the bounded hex dump of a report for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devio {

// Lower-cases A-Z only: bytes of multi-byte UTF-8 sequences pass unchanged.
std::string ascii_lower(std::string text);

inline constexpr size_t kReportDumpBuffer = 256;

// "0x<pid> <tag>: 01 02 ..." into `line`, cut with "..." when the report does not fit.
// Returns the length written.
size_t format_report_dump(char (&line)[kReportDumpBuffer], uint16_t pid, const char* tag,
                          const std::vector<uint8_t>& report);

}  // namespace devio
