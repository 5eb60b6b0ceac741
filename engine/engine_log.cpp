#include "engine/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "engine/text.h"
#include "platform/debugout.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace engine {

namespace {

constexpr const char* kLogName = "EngineLog.txt";
constexpr const char* kPendingName = "PendingDfu.txt";
constexpr const char* kStatsFolder = "__DEBUG_LOGS__";
constexpr size_t kMaxFormatLength = 764;
constexpr size_t kMaxMessageLength = 1024;
constexpr const char* kStatisticsHeader =
    "TEST NAME; DEVICE NAME; ATTEMPT; RESULT; EXEC TIME; PACKETS SENT; PACKET FAILURE; LINK "
    "LOSSES; RESTARTS; COMMENTS;";

// Opens (creating it 0700 if needed) the folder `name` inside the folder `parent`, never
// through a link. -1 on failure.
int openFolderAt(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// UTF-16LE bytes of a text.
std::string utf16le(std::string_view utf8) {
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
  localtime_r(&t, &lt.tm);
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
  if (logFd_ >= 0 && headerWritten_) writeLine(std::string(97, '-'));
  for (int* fd : {&logFd_, &statsFd_, &dirFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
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
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int shared = baseFd >= 0 ? openFolderAt(baseFd, "KestoShrd") : -1;
  if (baseFd >= 0) ::close(baseFd);
  dirFd_ = shared >= 0 ? openFolderAt(shared, "Tessel") : -1;
  if (shared >= 0) ::close(shared);
  if (dirFd_ >= 0) folder_ = base + "/KestoShrd/Tessel";

  if (dirFd_ >= 0) {
    logFd_ = ::openat(dirFd_, kLogName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  struct stat st {};
  if (logFd_ >= 0 && (::fstat(logFd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(logFd_);
    logFd_ = -1;
  }
  if (logFd_ < 0) {
    platform::debugout::write("Failure opening the EngineLog file\n");
    platform::debugout::write("The Logging system had trouble initializing\n");
    return;
  }
  if (static_cast<uint64_t>(st.st_size) > settings_.trimAbove) trim();

  const uint32_t level = settings_.loggingLevel ? *settings_.loggingLevel : readLoggingLevel();
  verbose_ = (level & kLogVerbose) != 0;
  trace_ = (level & kLogTrace) != 0;
  if (verbose_) openStatistics(start.tm);
}

// Keeps the last trimKeep bytes, from the first line that starts within them. The new log
// is written beside the old one and renamed over it, so a crash half way loses nothing.
bool EngineLog::trim() {
  struct stat st {};
  if (::fstat(logFd_, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t from = size > settings_.trimKeep ? size - settings_.trimKeep : 0;
  from += from & 1;  // stay on a UTF-16 character boundary, and drop a half character
  std::vector<char> tail((size - from) & ~uint64_t{1});
  if (::pread(logFd_, tail.data(), tail.size(), static_cast<off_t>(from)) !=
      static_cast<ssize_t>(tail.size())) {
    return false;
  }
  size_t keep = 0;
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
  const std::string temp = std::string(kLogName) + ".trim";
  ::unlinkat(dirFd_, temp.c_str(), 0);
  const int fd =
      ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string crlf = utf16le("\r\n");
  const bool ok = writeAll(fd, tail.data() + keep, tail.size() - keep) &&
                  writeAll(fd, crlf.data(), crlf.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::renameat(dirFd_, temp.c_str(), dirFd_, kLogName) != 0) {
    ::unlinkat(dirFd_, temp.c_str(), 0);
    return false;
  }
  const int fresh = ::openat(dirFd_, kLogName, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fresh < 0) return false;
  ::close(logFd_);
  logFd_ = fresh;
  return true;
}

void EngineLog::openStatistics(const std::tm& start) {
  const int folder = openFolderAt(dirFd_, kStatsFolder);
  if (folder < 0) return;
  const std::string name =
      format("%s_%d_%d_%d_Time_%d_%d_%d.csv", "DFU_Engineering_Stats", start.tm_mday,
             start.tm_mon + 1, start.tm_year + 1900, start.tm_hour, start.tm_min, start.tm_sec);
  statsFd_ =
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(folder);
  if (statsFd_ < 0) return;
  statisticsPath_ = folder_ + "/" + kStatsFolder + "/" + name;
  const std::string header = utf16le(kStatisticsHeader) + std::string("\0\0", 2) + utf16le("\r\n");
  writeAll(statsFd_, header.data(), header.size());
}

std::string EngineLog::logPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kLogName;
}

std::string EngineLog::pendingJobPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kPendingName;
}

bool EngineLog::wants(int level) const {
  if (observed_.load(std::memory_order_relaxed)) return true;
  if (logFd_ < 0) return false;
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
  if (std::strlen(fmt) >= kMaxFormatLength) {
    platform::debugout::write(
        ":: WARNING :: Cannot output the last log string. Null char missing before the max "
        "allowed size\n");
    return;
  }
  if (!wants(level)) return;
  writeMessage(level, vformat(fmt, args));
}

void EngineLog::writeMessage(int level, std::string_view message) {
  if (!wants(level)) return;
  std::string line = format("<%04d>", static_cast<int>(gettid()));
  line.append(message);
  cutUtf8(line, kMaxMessageLength);
  if (observed_.load(std::memory_order_relaxed)) {
    std::function<void(int, const std::string&)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(level, line);
  }
  if (logFd_ < 0) return;
  if (level == kLogTrace && !trace_) return;
  if (level == kLogVerbose && !verbose_) return;
  std::lock_guard lock(mutex_);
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
  const std::string line = format("[%02d:%02d:%02d:%04d]: ", now.tm.tm_hour, now.tm.tm_min,
                                  now.tm.tm_sec, now.millisecond) +
                           text + "\r\n";
  const std::string bytes = utf16le(line);
  writeAll(logFd_, bytes.data(), bytes.size());
}

void EngineLog::writeStatistics(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (statsFd_ < 0) return;
  const std::string bytes = utf16le(line) + std::string("\0\0", 2) + utf16le("\r\n");
  writeAll(statsFd_, bytes.data(), bytes.size());
}

void EngineLog::setPendingJob(const std::optional<std::string>& description) {
  std::lock_guard lock(mutex_);
  if (dirFd_ < 0) return;
  if (!description) {
    ::unlinkat(dirFd_, kPendingName, 0);
    return;
  }
  const int fd =
      ::openat(dirFd_, kPendingName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = utf16le(*description);
  writeAll(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void EngineLog::setObserverForTesting(
    std::function<void(int level, const std::string& message)> observer) {
  std::lock_guard lock(mutex_);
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
  static std::atomic<int> attempts{0};
  return ++attempts;
}

std::string ReceiverStatisticsLine(std::string_view deviceName, int attempt, bool success,
                                   int64_t elapsedMs, int packetsSent, std::string_view comment) {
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
