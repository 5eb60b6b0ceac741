/*
 * Lower-cases ASCII letters and writes a report as a hex pid and tag, then two-digit hex bytes,
 * cut with "..." when the fixed buffer would overflow.
 */
#include "devio/os/hid_text.h"

#include <cstdio>
#include <cstring>

namespace devio {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

size_t format_report_dump(char (&line)[kReportDumpBuffer], uint16_t pid, const char* tag,
                          const std::vector<uint8_t>& report) {
  int n = std::snprintf(line, sizeof line, "0x%x %s: ", pid, tag);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  // snprintf returns the length it would have written, so clamp it to what the buffer actually
  // holds.
  if (len >= sizeof line) len = sizeof line - 1;
  static constexpr char kCut[] = "...";
  for (size_t i = 0; i < report.size(); ++i) {
    // Three characters per byte; keep room for the cut mark and the terminator.
    if (len + 3 + sizeof kCut > sizeof line) {
      std::memcpy(line + len, kCut, sizeof kCut);
      // The returned length counts the three dots but not the terminator.
      return len + sizeof kCut - 1;
    }
    std::snprintf(line + len, sizeof line - len, "%02x ", report[i]);
    len += 3;
  }
  line[len] = '\0';
  return len;
}

}  // namespace devio
