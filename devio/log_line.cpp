#include "devio/log_line.h"

#include <cstdio>
#include <cstring>

namespace devio {

const char* log_level_name(int level) {
  static const char* const kNames[] = {"ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE"};
  if (level < 0) return kNames[0];
  if (level > 4) return kNames[4];
  return kNames[level];
}

size_t format_log_line(char (&line)[kLogLineBuffer], long thread_id, int level,
                       const char* message) {
  int prefix =
      std::snprintf(line, kLogLineBuffer, "<%04ld> %s - ", thread_id, log_level_name(level));
  if (prefix < 0) prefix = 0;
  // Room for the message: everything but the prefix, the line feed and the terminator.
  size_t used = static_cast<size_t>(prefix);
  if (used > kLogLineBuffer - 2) used = kLogLineBuffer - 2;
  const size_t room = kLogLineBuffer - 2 - used;
  size_t length = std::strlen(message);
  // Formats that end in their own line feed still make one line.
  if (length > 0 && message[length - 1] == '\n') --length;
  if (length > room) length = room;
  std::memcpy(line + used, message, length);
  used += length;
  line[used++] = '\n';
  line[used] = '\0';
  return used;
}

}  // namespace devio
