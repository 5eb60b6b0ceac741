#include "app/app_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "platform/clock.h"
#include "platform/debugout.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace app {
namespace {

// Read once during static initialisation: the trace counts from process start.
const platform::Clock::time_point kStart = platform::clock().now();

struct TraceState {
  platform::file::File file;
};

TraceState& state() {
  static TraceState s;
  return s;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for malformed input.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

size_t Utf16Units(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

// Cuts the message to the limit in UTF-16 units without splitting a character; a final
// line feed survives the cut.
std::string_view LimitMessage(std::string_view message, std::string& cut) {
  // A UTF-16 unit never takes less than one UTF-8 byte: a message short in bytes fits.
  if (message.size() <= kTraceMessageLimit) return message;
  size_t total = 0;
  for (size_t i = 0; i < message.size();) total += Utf16Units(DecodeUtf8(message, i));
  if (total <= kTraceMessageLimit) return message;

  const bool endsWithLineFeed = message.back() == '\n';
  const size_t limit = kTraceMessageLimit - (endsWithLineFeed ? 1 : 0);
  size_t units = 0;
  size_t keep = 0;
  for (size_t i = 0; i < message.size();) {
    size_t u = Utf16Units(DecodeUtf8(message, i));
    if (units + u > limit) break;
    units += u;
    keep = i;
  }
  cut.assign(message.substr(0, keep));
  if (endsWithLineFeed) cut.push_back('\n');
  return cut;
}

void AppendUtf16LeWithCrLf(std::string_view utf8, std::string& out) {
  out.reserve(out.size() + utf8.size() * 2 + 8);
  auto put = [&out](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  size_t i = 0;
  while (i < utf8.size()) {
    // A run of ASCII other than the line feed (most of a line) widens without decoding.
    size_t run = i;
    while (run < utf8.size() && static_cast<unsigned char>(utf8[run]) < 0x80 && utf8[run] != '\n') {
      ++run;
    }
    if (run > i) {
      const size_t at = out.size();
      out.resize(at + 2 * (run - i));
      char* p = out.data() + at;
      for (; i < run; ++i) {
        *p++ = utf8[i];
        *p++ = '\0';
      }
      continue;
    }
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp == '\n') {
      put(u'\r');
      put(u'\n');
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
}

// One line per call, written whole before AppTrace returns, so that a crash loses none;
// only the buffers are kept from line to line.
void EmitLine(std::string_view message) {
  thread_local std::string line;
  thread_local std::string cut;
  thread_local std::string utf16;
  // The "%09.3f: " of the seconds since start, rounded to the millisecond, in integers: a
  // line per block makes the floating-point formatting show.
  const auto elapsed = platform::clock().now() - kStart;
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  elapsed + std::chrono::microseconds(500))
                                                  .count());
  char prefix[32];
  const int n = std::snprintf(prefix, sizeof prefix, "%05lld.%03lld: ", ms / 1000, ms % 1000);
  line.assign(prefix, n > 0 ? std::min(static_cast<size_t>(n), sizeof prefix - 1) : 0);
  line.append(LimitMessage(message, cut));
  platform::debugout::write(line);
  if (state().file.isOpen()) {
    utf16.clear();
    AppendUtf16LeWithCrLf(line, utf16);
    state().file.write(utf16);
  }
}

}  // namespace

std::string ToUtf16LeWithCrLf(const std::string& utf8) {
  std::string out;
  AppendUtf16LeWithCrLf(utf8, out);
  return out;
}

void AppTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Most lines fit the stack buffer: formatted once, without an allocation.
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string large;
  std::string_view message;
  if (needed > 0 && static_cast<size_t>(needed) < sizeof small) {
    message = std::string_view(small, static_cast<size_t>(needed));
  } else if (needed > 0) {
    large.resize(static_cast<size_t>(needed));
    std::vsnprintf(large.data(), large.size() + 1, format, args);
    message = large;
  }
  va_end(args);
  EmitLine(message);
}

void AppNotice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[kTraceMessageLimit + 1];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "arvex-firmware-update: %s\n", text);
  AppTrace("%s\n", text);
}

bool OpenTraceLog(const std::string& path) {
  CloseTraceLog();
  // Every run appends; past the limit the log starts again, and the one before stays
  // beside it (replacing an older one), so the pair never grows beyond twice the limit.
  const auto old = platform::file::inspect(path);
  if (old && old->kind == platform::file::Kind::File && old->size > kTraceLogRotateBytes) {
    platform::file::renameFile(path, path + kTraceLogOldSuffix);
  }
  // A link at the log's name is never followed: whoever can write the folder could aim it
  // at any file this process may write (root's, when root runs with a user's environment).
  platform::file::File file = platform::file::openFile(path, platform::file::Mode::Append, 0644);
  const std::optional<uint64_t> size = file.size();
  if (!size) return false;
  if (*size == 0) file.write(std::string("\xFF\xFE", 2));
  state().file = std::move(file);

  char stamp[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  const bool known = localtime_s(&local, &now) == 0;
#else
  const bool known = localtime_r(&now, &local) != nullptr;
#endif
  if (known) {
    std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);
  }
  AppTrace("\n\n[%s]\n\n", stamp);
  return true;
}

bool OpenDefaultTraceLog() {
  auto documents = platform::fs::documentsDir();
  if (!documents) return false;
  // A fresh account may have no Documents folder yet; the log is still expected there.
  platform::file::createFolders(*documents, 0755);
  return OpenTraceLog(*documents + "/" + kTraceLogName);
}

bool TraceLogOpen() {
  return state().file.isOpen();
}

void CloseTraceLog() {
  state().file.close();
}

platform::Clock::time_point TraceEpoch() {
  return kStart;
}

}  // namespace app
