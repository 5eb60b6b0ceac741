// The engine's own diagnostic log, its DFU statistics file and the pending-job marker.
//
// All three live in the user's data folder ($XDG_DATA_HOME/arvex, under
// "KestoShrd/Tessel"), never in a machine-wide folder: the log names devices and their
// serial numbers. Folders are created 0700 and files 0600, and none of them is opened
// through a symbolic link, so another local user cannot redirect what we write.
//
// The log is UTF-16LE text without byte-order mark. Levels 0, 1 and 2 are always written;
// level 4 (verbose) and level 8 (trace) only when the machine-wide registry value
// "LoggingLevel" under SOFTWARE\KESTOVA\TESSEL has bit 2 or bit 3 set. Verbose also creates
// one statistics file per process in "__DEBUG_LOGS__".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/format.h"

namespace engine {

enum LogLevel : int {
  kLogError = 0,    // errors of the engine's own machinery
  kLogEvent = 1,    // events of interest
  kLogWarning = 2,  // warnings and refusals
  kLogVerbose = 4,  // progress of enumeration, repository and DFU steps
  kLogTrace = 8,    // register traffic, notifications, protocol commands
};

inline constexpr const char* kEngineRegistryKey = "SOFTWARE\\KESTOVA\\TESSEL";

class EngineLog {
 public:
  struct Settings {
    // The folder under which "KestoShrd/Tessel" is made; empty: the user's data folder.
    std::string base;
    // The "LoggingLevel" bits; std::nullopt: read the registry value.
    std::optional<uint32_t> loggingLevel;
    // The log is cut back to its last trimKeep bytes when it is larger than trimAbove.
    uint64_t trimAbove = 10'000'000;
    uint64_t trimKeep = 1'000'000;
  };

  // Opens the log now; a log that cannot be opened drops every line.
  explicit EngineLog(Settings settings);
  // Writes the closing separator if this process wrote anything.
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // The process's log, opened on first use, closed at process end.
  static EngineLog& instance();

  bool isOpen() const { return log_.isOpen(); }
  bool verbose() const { return verbose_; }
  bool trace() const { return trace_; }
  // Whether a line of that level would go anywhere (lets callers skip costly formatting).
  bool wants(int level) const;

  void write(int level, const char* fmt, ...) ARVEX_PRINTF_FORMAT(3, 4);
  void vwrite(int level, const char* fmt, va_list args);
  // A message that is already formatted.
  void writeMessage(int level, std::string_view message);

  // One line of the statistics file (dropped when there is none).
  void writeStatistics(std::string_view line);
  // Writes the description of the running job to the pending-job file; std::nullopt
  // deletes the file.
  void setPendingJob(const std::optional<std::string>& description);

  // Where the files are ("" when the folder could not be made).
  const std::string& folder() const { return folder_; }
  std::string logPath() const;
  const std::string& statisticsPath() const { return statisticsPath_; }
  std::string pendingJobPath() const;

  // Tests: sees every message with its level before the level switches filter it.
  void setObserverForTesting(std::function<void(int level, const std::string& message)> observer);

 private:
  void open();
  void trim();
  void openStatistics(const std::tm& start);
  void writeLine(const std::string& text);  // prefix, CR LF; with mutex_ held

  Settings settings_;
  std::mutex mutex_;
  std::optional<platform::file::Folder> dir_;
  platform::file::File log_;
  platform::file::File stats_;
  std::string folder_;
  std::string statisticsPath_;
  bool headerWritten_ = false;
  std::atomic<bool> verbose_{false};
  std::atomic<bool> trace_{false};
  std::atomic<bool> observed_{false};
  std::function<void(int, const std::string&)> observer_;
};

// Shorthands on the process's log.
void Log(int level, const char* fmt, ...) ARVEX_PRINTF_FORMAT(2, 3);
bool LogWants(int level);

// The process-wide number of update attempts of any protocol: every call is one more.
int NextDfuAttempt();

// Statistics lines of the two protocol families.
std::string ReceiverStatisticsLine(std::string_view deviceName, int attempt, bool success,
                                   int64_t elapsedMs, int packetsSent, std::string_view comment);
std::string WirelessStatisticsLine(std::string_view deviceName, int attempt, bool success,
                                   int64_t elapsedMs, int packetsSent, int packetsFailed,
                                   int packetsRetried, int signaturePackets,
                                   std::string_view comment);

}  // namespace engine
