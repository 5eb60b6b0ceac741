/*
 * Writes the library's diagnostic lines to standard output, the debugger or both, with settings
 * read from the current user's registry key. Every LogContext adds itself to one process-wide
 * list. initialise() reads the Logging, LoggingLevel and TracingOutput values, then LogFilter
 * works out from the contexts' tags and the LogTags value which contexts pass. log_write formats
 * the caller's text, wraps it with format_log_line and sends it to each output whose TracingOutput
 * bit is set. The testing helpers restore the default settings or redirect standard output.
 */
#include "devio/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "devio/log_line.h"
#include "platform/debugout.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/thread_id.h"

namespace devio {

namespace log_detail {
// Set only at the end of initialise(), after the filter is built, and cleared again by
// log_reset_for_testing().
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_enabled{false};
std::atomic<int> g_level{kLogVerbose};
}  // namespace log_detail

namespace {

constexpr char kKeyPath[] = "SOFTWARE\\Kestova\\devio";
constexpr size_t kLogTagsMaxBytes = 1024;
// Bits of the TracingOutput value; without that value only the debugger gets lines (the default of
// output below).
constexpr uint32_t kToStdout = 1;
constexpr uint32_t kToDebugger = 2;

// Process-wide state. Built on first use so that contexts of any translation unit can
// register during static initialisation; never destroyed, since late log calls may come
// from other objects' destructors.
struct State {
  std::mutex mutex;  // guards everything below but the atomics
  std::vector<LogContext*> contexts;
  // A multiset so that two contexts sharing a tag each hold one copy, and destroying one of them
  // leaves the tag known.
  std::multiset<std::string> known_tags;
  std::atomic<uint32_t> output{kToDebugger};
  std::mutex stdout_mutex;
  std::function<void(std::string_view)> stdout_capture;
};

State& state() {
  static State* s = new State;
  return *s;
}

void debugger(const char* format, ...) ARVEX_PRINTF_FORMAT(1, 2);
void debugger(const char* format, ...) {
  // vsnprintf returns the length the whole text would need, so a long text can make n exceed the
  // buffer; the min below sends only what was actually written.
  char buffer[kLogLineBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  platform::debugout::write(std::string_view(buffer, std::min<size_t>(n, sizeof buffer - 1)));
}

bool open_key(platform::registry::Key& key) {
  const auto status =
      platform::registry::Key::open(platform::registry::Hive::CurrentUser, kKeyPath, key);
  if (status != platform::registry::kSuccess) {
    debugger("Couldn't read SOFTWARE\\Kestova\\devio registry key. Error code = %d\n",
             static_cast<int>(status));
    return false;
  }
  return true;
}

}  // namespace

// Rebuilds the enabled-tag set from all known tags and the LogTags value, and tells each
// context whether it passes. Called with the state mutex held.
struct LogFilter {
  static void rebuild(State& s) {
    // Every known tag starts out enabled; LogTags can then only narrow or widen that set.
    std::set<std::string> enabled(s.known_tags.begin(), s.known_tags.end());
    for (const std::string& tag : enabled) debugger("Log tag: %s\n", tag.c_str());
    debugger("-------------\n");
    apply_registry(enabled);
    for (LogContext* ctx : s.contexts) {
      // A context with no tag always passes; a tagged one passes when any of its tags is still
      // enabled.
      bool passes = ctx->tags_.empty();
      for (const std::string& tag : ctx->tags_) passes = passes || enabled.count(tag) != 0;
      ctx->passes_.store(passes, std::memory_order_relaxed);
    }
  }

  static void pass_all(State& s) {
    for (LogContext* ctx : s.contexts) ctx->passes_.store(true, std::memory_order_relaxed);
  }

  static void apply_registry(std::set<std::string>& enabled) {
    platform::registry::Key key;
    if (!open_key(key)) return;
    std::string tag_list;
    const auto status = key.readString("LogTags", tag_list, kLogTagsMaxBytes);
    if (status != platform::registry::kSuccess) {
      debugger("Couldn't read SOFTWARE\\Kestova\\devio\\LogTags registry value. Error code = %d\n",
               static_cast<int>(status));
      return;
    }
    size_t start = 0;
    // The test is <= rather than < so the item after the last space is still read; empty items
    // from doubled spaces are skipped below.
    while (start <= tag_list.size()) {
      size_t end = tag_list.find(' ', start);
      if (end == std::string::npos) end = tag_list.size();
      const std::string item = tag_list.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      debugger("Log spec: %s\n", item.c_str());
      // Items apply in order, so "-* +usb" first clears every tag and then enables only usb. A
      // lone "+" or "-", or an item with no sign, changes nothing.
      if (item == "-*") {
        enabled.clear();
      } else if (item.size() > 1 && item[0] == '+') {
        enabled.insert(item.substr(1));
      } else if (item.size() > 1 && item[0] == '-') {
        enabled.erase(item.substr(1));
      }
    }
    for (const std::string& tag : enabled) debugger("Filtered log tag: %s\n", tag.c_str());
    debugger("-------------\n");
  }
};

namespace log_detail {

void initialise() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Checked under the mutex, so when two threads call this at once only the first does the work.
  if (g_initialised.load(std::memory_order_relaxed)) return;
  debugger("devio: diagnostic log of the devio library starting\n");
  platform::registry::Key key;
  if (open_key(key)) {
    uint32_t value = 0;
    auto status = key.readDword("Logging", value);
    if (status != platform::registry::kSuccess) {
      debugger(
          "Couldn't read SOFTWARE\\Kestova\\devio\\Logging registry value. "
          "Error code = %d\n",
          static_cast<int>(status));
    } else {
      g_enabled.store(value != 0, std::memory_order_relaxed);
    }
    status = key.readDword("LoggingLevel", value);
    if (status != platform::registry::kSuccess) {
      debugger(
          "Couldn't read SOFTWARE\\Kestova\\devio\\LoggingLevel registry value, using "
          "default level. Error code = %d\n",
          static_cast<int>(status));
    } else {
      // A huge value means "everything", not a negative level.
      g_level.store(value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(value),
                    std::memory_order_relaxed);
    }
    status = key.readDword("TracingOutput", value);
    if (status != platform::registry::kSuccess) {
      debugger(
          "Couldn't read SOFTWARE\\Kestova\\devio\\TracingOutput registry value, using "
          "default level. Error code = %d\n",
          static_cast<int>(status));
    } else {
      s.output.store(value, std::memory_order_relaxed);
    }
  }
  // The filter is built here rather than at each registration during static
  // initialisation, when the registry module may not be constructed yet; contexts that
  // register later rebuild it.
  LogFilter::rebuild(s);
  g_initialised.store(true, std::memory_order_release);
}

}  // namespace log_detail

LogContext::LogContext() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.contexts.push_back(this);
}

LogContext::LogContext(const char* tag) : tags_{tag} {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.contexts.push_back(this);
  s.known_tags.insert(tags_.front());
  // Before initialisation the filter is not rebuilt here, because initialise() builds it for every
  // context registered by then.
  if (log_detail::g_initialised.load(std::memory_order_relaxed)) LogFilter::rebuild(s);
}

LogContext::~LogContext() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The filter is not rebuilt, so a tag stays enabled for the other contexts that still carry it.
  std::erase(s.contexts, this);
  for (const std::string& tag : tags_) {
    auto it = s.known_tags.find(tag);
    if (it != s.known_tags.end()) s.known_tags.erase(it);
  }
}

void log_write(const LogContext& ctx, int level, const char* format, ...) {
  if (!log_wanted(ctx, level)) return;
  // The caller's text is formatted first and then only ever treated as data, so a '%' in
  // it cannot reach the prefix's format and a long message never loses the line feed.
  char message[kLogLineBuffer];
  va_list args;
  va_start(args, format);
  // When formatting fails the line still goes out with an empty message.
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  char line[kLogLineBuffer];
  const size_t length =
      format_log_line(line, static_cast<long>(platform::currentThreadId()), level, message);

  State& s = state();
  const uint32_t output = s.output.load(std::memory_order_relaxed);
  if (output & kToStdout) {
    // Held across the whole write, so lines from different threads do not interleave and the
    // capture sink cannot be swapped while one is in use.
    std::lock_guard lock(s.stdout_mutex);
    if (s.stdout_capture) {
      s.stdout_capture(std::string_view(line, length));
    } else {
      std::fwrite(line, 1, length, stdout);
      std::fflush(stdout);
    }
  }
  if (output & kToDebugger) platform::debugout::write(std::string_view(line, length));
}

void log_assert_failure(const char* file, int line, const char* expression) {
  // Created once on first failure and never deleted; it has no tag, so any filter rebuild lets it
  // pass.
  static LogContext* const assertions = new LogContext();
  DEVIO_LOG(*assertions, kLogError, "%s(%d): ASSERT FAILURE! Expression: %s\n", file, line,
            expression);
}

void log_reset_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  log_detail::g_initialised.store(false, std::memory_order_release);
  log_detail::g_enabled.store(false, std::memory_order_relaxed);
  log_detail::g_level.store(kLogVerbose, std::memory_order_relaxed);
  s.output.store(kToDebugger, std::memory_order_relaxed);
  // The known tags are kept, so the next initialise() rebuilds the filter from them.
  LogFilter::pass_all(s);
}

void log_capture_stdout_for_testing(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.stdout_mutex);
  // Passing an empty function sends lines to stdout again, since log_write tests the sink before
  // using it.
  s.stdout_capture = std::move(sink);
}

}  // namespace devio
