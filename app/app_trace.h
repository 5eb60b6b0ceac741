// The tool's trace: every line goes to the debugger output and, while the trace log is
// open, to "ArvexFirmwareUpdate.log" in the user's Documents folder (UTF-16LE).
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/format.h"

namespace app {

inline constexpr char kTraceLogName[] = "ArvexFirmwareUpdate.log";
// A log larger than this when it is opened is moved aside to "<name>.old" first.
inline constexpr uint64_t kTraceLogRotateBytes = 4 * 1024 * 1024;
inline constexpr char kTraceLogOldSuffix[] = ".old";
// Characters of a message after the time prefix; a longer message is cut (see AppTrace).
inline constexpr size_t kTraceMessageLimit = 1012;

// printf-style. The line is "%09.3f: " (seconds since start) and the message. A message
// longer than kTraceMessageLimit UTF-16 units is cut there (never inside a character);
// when the message ended in a line feed the cut one keeps it, so the next line starts on
// its own. Never fails visibly.
void AppTrace(const char* format, ...) ARVEX_PRINTF_FORMAT(1, 2);

// Tells the user something that no text of the dialog says: the line goes to standard
// error, after the program's name, and to the trace.
void AppNotice(const char* format, ...) ARVEX_PRINTF_FORMAT(1, 2);

// Opens (creating if needed) the log at `path` for appending, closing any log already
// open; a log past kTraceLogRotateBytes is first renamed to path + ".old"; writes the byte-order
// mark into an empty file and then the run header. False when the file cannot be opened; the trace
// then goes to the debugger output only.
bool OpenTraceLog(const std::string& path);
// Opens the log in the Documents folder; false when the folder or the file is unavailable.
bool OpenDefaultTraceLog();
bool TraceLogOpen();
void CloseTraceLog();

// The moment the time prefix counts from: process start, on the process's clock
// (platform::clock(), which tests replace with a virtual one).
platform::Clock::time_point TraceEpoch();

// UTF-8 to UTF-16LE bytes; every LF becomes CR LF. Malformed UTF-8 becomes U+FFFD.
std::string ToUtf16LeWithCrLf(const std::string& utf8);

}  // namespace app
