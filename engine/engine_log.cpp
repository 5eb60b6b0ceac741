/*
 * Writes the process's diagnostic log as UTF-16LE lines, each stamped with the time and the thread
 * id, in a folder made under the user's data folder, together with an optional statistics CSV and
 * a pending-job file. The constructor's open() runs once: it makes the folders, opens the log for
 * appending, trims it when it is too large, reads the level bits and, when verbose is on, opens
 * the statistics file. Every message passes wants() as a cheap filter, then writeMessage(), which
 * hands it to a test observer first and then to the file under mutex_. The first line written gets
 * a dated header before it.
 */
#include "engine/engine_log.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/text.h"
#include "platform/debugout.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/thread_id.h"

namespace engine {

namespace {

constexpr const char* kLogName = "EngineLog.txt";
constexpr const char* kPendingName = "PendingDfu.txt";
constexpr const char* kStatsFolder = "__DEBUG_LOGS__";
// vwrite refuses any format string of kMaxFormatLength bytes or more, whatever its level;
// writeMessage cuts each finished line, thread prefix included, to kMaxMessageLength bytes of
// UTF-8 before it is converted.
constexpr size_t kMaxFormatLength = 764;
constexpr size_t kMaxMessageLength = 1024;
constexpr const char* kStatisticsHeader =
    "TEST NAME; DEVICE NAME; ATTEMPT; RESULT; EXEC TIME; PACKETS SENT; PACKET FAILURE; LINK "
    "LOSSES; RESTARTS; COMMENTS;";

// UTF-16LE bytes of a text.
std::string utf16le(std::string_view utf8) {
  // Each UTF-16 code unit becomes two bytes, low byte first, so "A" gives 0x41 0x00; a character
  // outside the basic plane comes out as two surrogates, four bytes.
  const std::u16string u = toUtf16(utf8);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

struct LocalTime {
  std::tm tm{};
  int millisecond = 0;
};

LocalTime localNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  LocalTime lt;
#ifdef _WIN32
  localtime_s(&lt.tm, &t);
#else
  localtime_r(&t, &lt.tm);
#endif
  // The millisecond comes from the same clock reading as the seconds, so the parts of one stamp
  // agree; the remainder by 1000 keeps it within 0..999.
  lt.millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return lt;
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
void cutUtf8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

uint32_t readLoggingLevel() {
  platform::registry::Key key;
  if (platform::registry::Key::open(platform::registry::Hive::LocalMachine, kEngineRegistryKey,
                                    key) != platform::registry::kSuccess) {
    // A missing key or value counts as level 0, so only levels 0, 1 and 2 reach the file.
    return 0;
  }
  uint32_t value = 0;
  if (key.readDword("LoggingLevel", value) != platform::registry::kSuccess) return 0;
  return value;
}

}  // namespace

EngineLog::EngineLog(Settings settings) : settings_(std::move(settings)) {
  open();
}

EngineLog::~EngineLog() {
  std::lock_guard lock(mutex_);
  // The separator is written only after a header, so a process that logged nothing leaves the file
  // as it was.
  if (log_.isOpen() && headerWritten_) writeLine(std::string(97, '-'));
  log_.close();
  stats_.close();
  dir_.reset();
}

EngineLog& EngineLog::instance() {
  static EngineLog log{Settings{}};
  return log;
}

void EngineLog::open() {
  const LocalTime start = localNow();

  std::string base = settings_.base;
  if (base.empty()) {
    auto data = platform::fs::userDataDir();
    if (!data) return;  // no home: no log at all
    base = *data;
  }
  // The folders are held open and each file opened within them, never through a link.
  if (auto folder = platform::file::Folder::open(base)) {
    if (auto shared = folder->subfolder("KestoShrd", 0700))
      dir_ = shared->subfolder("Tessel", 0700);
  }
  if (dir_) {
    folder_ = base + "/KestoShrd/Tessel";
    log_ = dir_->openFile(kLogName, platform::file::Mode::Append, 0600);
  }
  // Without a size the log is treated as unusable: it is closed, and every later line is dropped
  // by wants().
  const std::optional<uint64_t> size = log_.size();
  if (!size) {
    log_.close();
    platform::debugout::write("Failure opening the EngineLog file\n");
    platform::debugout::write("The Logging system had trouble initializing\n");
    return;
  }
  // Trimming happens before this process writes anything. With the default settings, a log above
  // 10,000,000 bytes is cut back to about its last 1,000,000.
  if (*size > settings_.trimAbove) trim();

  // Explicit settings win over the registry. Bit 4 turns on verbose and bit 8 trace, so a level of
  // 12 turns on both.
  const uint32_t level = settings_.loggingLevel ? *settings_.loggingLevel : readLoggingLevel();
  verbose_ = (level & kLogVerbose) != 0;
  trace_ = (level & kLogTrace) != 0;
  if (verbose_) openStatistics(start.tm);
}

// Keeps the last trimKeep bytes, from the first line that starts within them. The new log
// replaces the old one whole, so a crash half way loses nothing. The log is closed meanwhile
// (Windows replaces no file that is open) and opened again either way.
void EngineLog::trim() {
  const std::optional<uint64_t> size = log_.size();
  if (!size) return;
  // Example: size 10,000,001 with trimKeep 1,000,000 gives from 9,000,001, which is raised to
  // 9,000,002. The tail is then 999,999 & ~1 = 999,998 bytes, so an odd trailing byte is dropped
  // too.
  uint64_t from = *size > settings_.trimKeep ? *size - settings_.trimKeep : 0;
  from += from & 1;  // stay on a UTF-16 character boundary, and drop a half character
  std::vector<char> tail((*size - from) & ~uint64_t{1});
  // The read comes before the close, so when it fails the log stays open and untrimmed.
  if (!log_.readAt(from, tail.data(), tail.size())) return;
  size_t keep = 0;
  // A tail read from offset 0 holds whole lines and is kept as it is. If no CR is found, keep
  // stays 0 and the whole tail is kept.
  if (from > 0) {
    // Drop the cut line, up to and including its CR (and the LF after it).
    for (size_t i = 0; i + 1 < tail.size(); i += 2) {
      if (tail[i] == '\r' && tail[i + 1] == 0) {
        keep = i + 2;
        if (keep + 1 < tail.size() && tail[keep] == '\n' && tail[keep + 1] == 0) keep += 2;
        break;
      }
    }
  }
  std::string text(tail.data() + keep, tail.size() - keep);
  // The extra CR LF makes the next entry start on a fresh line after the kept text.
  text += utf16le("\r\n");
  log_.close();
  dir_->replaceFile(kLogName, text, 0600);
  log_ = dir_->openFile(kLogName, platform::file::Mode::Append, 0600);
}

void EngineLog::openStatistics(const std::tm& start) {
  const auto folder = dir_->subfolder(kStatsFolder, 0700);
  if (!folder) return;
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900. The fields are unpadded,
  // so 9 seconds is written as 9. Truncate mode means a name that is already there is overwritten.
  const std::string name =
      format("%s_%d_%d_%d_Time_%d_%d_%d.csv", "DFU_Engineering_Stats", start.tm_mday,
             start.tm_mon + 1, start.tm_year + 1900, start.tm_hour, start.tm_min, start.tm_sec);
  stats_ = folder->openFile(name, platform::file::Mode::Truncate, 0600);
  if (!stats_.isOpen()) return;
  statisticsPath_ = folder_ + "/" + kStatsFolder + "/" + name;
  // Like every line written by writeStatistics, the header ends with one UTF-16 NUL before its CR
  // LF.
  const std::string header = utf16le(kStatisticsHeader) + std::string("\0\0", 2) + utf16le("\r\n");
  stats_.write(header);
}

std::string EngineLog::logPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kLogName;
}

std::string EngineLog::pendingJobPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kPendingName;
}

bool EngineLog::wants(int level) const {
  // With an observer set, every level passes, so tests see lines the file would filter out.
  // Otherwise a closed log wants nothing, and any level other than 4 or 8 passes.
  if (observed_.load(std::memory_order_relaxed)) return true;
  if (!log_.isOpen()) return false;
  if (level == kLogTrace) return trace_.load(std::memory_order_relaxed);
  if (level == kLogVerbose) return verbose_.load(std::memory_order_relaxed);
  return true;
}

void EngineLog::write(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vwrite(level, fmt, args);
  va_end(args);
}

void EngineLog::vwrite(int level, const char* fmt, va_list args) {
  // The length is checked before formatting. A format that is too long is reported only to debug
  // output, and the message is lost.
  if (std::strlen(fmt) >= kMaxFormatLength) {
    platform::debugout::write(
        ":: WARNING :: Cannot output the last log string. Null char missing before the max "
        "allowed size\n");
    return;
  }
  // The check before vformat spares the formatting of a filtered line. writeMessage checks again
  // because it is also called directly.
  if (!wants(level)) return;
  writeMessage(level, vformat(fmt, args));
}

void EngineLog::writeMessage(int level, std::string_view message) {
  if (!wants(level)) return;
  // The thread id is padded to four digits, so thread 42 gives "<0042>".
  std::string line = format("<%04d>", static_cast<int>(platform::currentThreadId()));
  line.append(message);
  cutUtf8(line, kMaxMessageLength);
  if (observed_.load(std::memory_order_relaxed)) {
    // The observer is copied under mutex_ and called outside it, so an observer that logs, or that
    // replaces itself, does not wait on a mutex its own thread holds.
    std::function<void(int, const std::string&)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(level, line);
  }
  if (!log_.isOpen()) return;
  // The observer has seen every level; the file still applies the level switches here.
  if (level == kLogTrace && !trace_) return;
  if (level == kLogVerbose && !verbose_) return;
  std::lock_guard lock(mutex_);
  // The header is written once per EngineLog, with the date in month-day-year order. The flag is
  // set first, so the header is never repeated even when its write fails.
  if (!headerWritten_) {
    const LocalTime now = localNow();
    headerWritten_ = true;
    writeLine(
        format("----------[%02d-%02d-%04d]------------------------- Tessel API "
               "------------------------------------",
               now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_year + 1900));
  }
  writeLine(line);
  platform::debugout::write(line + "\n");
}

void EngineLog::writeLine(const std::string& text) {
  const LocalTime now = localNow();
  // The millisecond is printed with %04d, so 7 becomes "0007".
  const std::string line = format("[%02d:%02d:%02d:%04d]: ", now.tm.tm_hour, now.tm.tm_min,
                                  now.tm.tm_sec, now.millisecond) +
                           text + "\r\n";
  log_.write(utf16le(line));
}

void EngineLog::writeStatistics(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!stats_.isOpen()) return;
  stats_.write(utf16le(line) + std::string("\0\0", 2) + utf16le("\r\n"));
}

void EngineLog::setPendingJob(const std::optional<std::string>& description) {
  std::lock_guard lock(mutex_);
  if (!dir_) return;
  if (!description) {
    dir_->removeFile(kPendingName);
    return;
  }
  // Replaced whole: a crash while it is written leaves the previous job's description.
  dir_->replaceFile(kPendingName, utf16le(*description), 0600);
}

void EngineLog::setObserverForTesting(
    std::function<void(int level, const std::string& message)> observer) {
  std::lock_guard lock(mutex_);
  // observed_ mirrors whether an observer is set, so wants() and writeMessage() can test it
  // without the mutex. Passing an empty function turns observation off.
  observed_ = static_cast<bool>(observer);
  observer_ = std::move(observer);
}

void Log(int level, const char* fmt, ...) {
  EngineLog& log = EngineLog::instance();
  va_list args;
  va_start(args, fmt);
  log.vwrite(level, fmt, args);
  va_end(args);
}

bool LogWants(int level) {
  return EngineLog::instance().wants(level);
}

int NextDfuAttempt() {
  // The function-local atomic counts across all threads: the first call returns 1.
  static std::atomic<int> attempts{0};
  return ++attempts;
}

std::string ReceiverStatisticsLine(std::string_view deviceName, int attempt, bool success,
                                   int64_t elapsedMs, int packetsSent, std::string_view comment) {
  // The fields follow the header's columns in order. A receiver line writes 0 packet failures,
  // leaves the link-loss field empty and writes 0 restarts.
  return format("%s;%s;%d;%s;%d;%d;%d;;%d;%s", "DFU Receiver", std::string(deviceName).c_str(),
                attempt, success ? "SUCCESS" : "FAILURE", static_cast<int>(elapsedMs), packetsSent,
                0, 0, std::string(comment).c_str());
}

std::string WirelessStatisticsLine(std::string_view deviceName, int attempt, bool success,
                                   int64_t elapsedMs, int packetsSent, int packetsFailed,
                                   int packetsRetried, int signaturePackets,
                                   std::string_view comment) {
  return format("%s;%s;%d;%s;%d;%d;%d;%d;%d;%s", "DFU Lite 1", std::string(deviceName).c_str(),
                attempt, success ? "SUCCESS" : "FAILURE", static_cast<int>(elapsedMs), packetsSent,
                packetsFailed, packetsRetried, signaturePackets, std::string(comment).c_str());
}

}  // namespace engine
