/*
 * Tests the logger against its registry settings. Each test writes values under a key in the
 * current user's hive, resets the logger so it reads them again, and checks what reached the
 * debugger output and standard output through capture hooks. The fixture deletes the key before
 * and after each test, and the hooks fill their lists under a mutex. Tests cover the level
 * threshold, the choice of output, tag filtering, line format and truncation, assertion lines, and
 * the tags that the facade and the features write under.
 */
#include "devio/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "devio/cdevio.h"
#include "devio/feature_registry.h"
#include "devio/log_line.h"
#include "platform/debugout.h"
#include "platform/registry.h"

namespace devio {
namespace {

// Contexts as components declare them: at namespace scope, registered at start-up.
LogContext g_device("Device");
LogContext g_root("Feature0000Root");
LogContext g_manager("DeviceManager");
// Has no tag, so tag filtering lets its lines through even under "-*".
LogContext g_untagged;

// The key the logger reads its settings from; configure writes under it.
constexpr char kKey[] = "SOFTWARE\\Kestova\\devio";

using Dword = std::optional<uint32_t>;

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::registry::Key::remove(platform::registry::Hive::CurrentUser, kKey);
    // Replaces the real debugger output; each piece of text arrives as one string.
    platform::debugout::setCaptureForTesting([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      debugger_.emplace_back(text);
    });
    log_capture_stdout_for_testing([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      stdout_.emplace_back(text);
    });
    // The reset comes last, so the logger reads the now-missing key with both captures in place
    // and its start-up diagnostics are recorded.
    log_reset_for_testing();
  }

  void TearDown() override {
    // The hooks are removed before the lists they write into are destroyed with the fixture.
    log_capture_stdout_for_testing(nullptr);
    platform::debugout::setCaptureForTesting(nullptr);
    platform::registry::Key::remove(platform::registry::Hive::CurrentUser, kKey);
    log_reset_for_testing();
  }

  // Writes the values given (the others stay missing) and lets the log read them again.
  void configure(Dword logging, Dword level = {}, Dword output = {},
                 std::optional<std::string> tags = {}) {
    // Removing the key first leaves every value not given missing, rather than left over from an
    // earlier configure.
    platform::registry::Key::remove(platform::registry::Hive::CurrentUser, kKey);
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::CurrentUser, kKey, key),
              platform::registry::kSuccess);
    if (logging) {
      EXPECT_EQ(key.writeDword("Logging", *logging), 0);
    }
    if (level) {
      EXPECT_EQ(key.writeDword("LoggingLevel", *level), 0);
    }
    if (output) {
      EXPECT_EQ(key.writeDword("TracingOutput", *output), 0);
    }
    if (tags) {
      EXPECT_EQ(key.writeString("LogTags", *tags), 0);
    }
    // Makes the logger read the key again; lines logged before this used the old settings.
    log_reset_for_testing();
  }

  // The log lines (not the logger's own diagnostics) that reached the debugger output.
  std::vector<std::string> debugger_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& l : debugger_) {
      // Log lines start with '<', the opening of the sequence number; the logger's own diagnostics
      // do not.
      if (!l.empty() && l[0] == '<') lines.push_back(l);
    }
    return lines;
  }
  std::string debugger_text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : debugger_) all += l;
    return all;
  }

  std::mutex mutex_;
  std::vector<std::string> debugger_;
  std::vector<std::string> stdout_;
};

TEST_F(LogTest, MissingKeyOrLoggingOffWritesOnlyStartupDiagnostics) {
  // With no key at all, nothing is logged, but the diagnostics report the failed read with error
  // code 2.
  DEVIO_LOG(g_device, kLogError, "not written");
  EXPECT_TRUE(debugger_lines().empty());
  EXPECT_NE(debugger_text().find("devio"), std::string::npos);
  EXPECT_NE(
      debugger_text().find("Couldn't read SOFTWARE\\Kestova\\devio registry key. Error code = 2\n"),
      std::string::npos);

  configure(0);
  int evaluated = 0;
  // Logging is 0, so the macro must skip the whole call and ++evaluated never runs.
  DEVIO_LOG(g_device, kLogError, "value %d", ++evaluated);
  EXPECT_EQ(evaluated, 0) << "a disabled log must not evaluate its arguments";
  EXPECT_TRUE(debugger_lines().empty());
  EXPECT_TRUE(stdout_.empty());
  EXPECT_NE(debugger_text().find("Couldn't read SOFTWARE\\Kestova\\devio\\LoggingLevel registry "
                                 "value, using default level. Error code = 2\n"),
            std::string::npos);
  // Even with logging off, the diagnostics list the known tags.
  EXPECT_NE(debugger_text().find("Log tag: Device\n"), std::string::npos);
}

TEST_F(LogTest, LevelThresholdAndOutputs) {
  struct Case {
    uint32_t level, output;
    size_t to_debugger, to_stdout;  // of the five lines, one per level
  };
  for (const Case& c :
       {Case{1, 2, 2, 0}, Case{4, 2, 5, 0}, Case{0, 1, 0, 1}, Case{2, 3, 3, 3}, Case{4, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " output " << c.output);
    debugger_.clear();
    stdout_.clear();
    configure(1, c.level, c.output);
    // kLogError to kLogVerbose is five levels, with one line logged at each.
    for (int level = kLogError; level <= kLogVerbose; ++level) {
      DEVIO_LOG(g_device, level, "line at %d", level);
    }
    EXPECT_EQ(debugger_lines().size(), c.to_debugger);
    EXPECT_EQ(stdout_.size(), c.to_stdout);
  }
  // Level 1 keeps exactly ERROR and WARNING.
  debugger_.clear();
  configure(1, 1);
  for (int level = kLogError; level <= kLogVerbose; ++level) DEVIO_LOG(g_device, level, "x");
  const auto lines = debugger_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR - x\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARNING - x\n"), std::string::npos);
}

TEST_F(LogTest, TagFilter) {
  // "-*" removes every tag, and then two are added back. DeviceManager stays out, and the untagged
  // line passes.
  configure(1, {}, {}, "-* +Device +Feature0000Root");
  DEVIO_LOG(g_device, kLogInfo, "device");
  DEVIO_LOG(g_root, kLogInfo, "root");
  DEVIO_LOG(g_manager, kLogInfo, "manager");
  DEVIO_LOG(g_untagged, kLogInfo, "untagged");
  auto lines = debugger_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("- device\n"), std::string::npos);
  EXPECT_NE(lines[1].find("- root\n"), std::string::npos);
  EXPECT_NE(lines[2].find("- untagged\n"), std::string::npos);
  // The spec and the tags it yields are reported in the diagnostics.
  EXPECT_NE(debugger_text().find("Log spec: -*\n"), std::string::npos);
  EXPECT_NE(debugger_text().find("Filtered log tag: Feature0000Root\n"), std::string::npos);

  debugger_.clear();
  configure(1, {}, {}, "-*");
  DEVIO_LOG(g_device, kLogError, "device");
  DEVIO_LOG(g_manager, kLogError, "manager");
  EXPECT_TRUE(debugger_lines().empty());

  // "-Tag" removes one component from the full set.
  configure(1, {}, {}, "-DeviceManager");
  DEVIO_LOG(g_device, kLogError, "device");
  DEVIO_LOG(g_manager, kLogError, "manager");
  // Only the device line remains.
  ASSERT_EQ(debugger_lines().size(), 1u);
}

TEST_F(LogTest, LineFormat) {
  configure(1, {}, 1);
  const std::string from_device = "name%s%n%d";  // device text is data, never a format
  DEVIO_LOG(g_device, kLogWarning, "hello %d %s", 42, from_device.c_str());
  ASSERT_EQ(stdout_.size(), 1u);
  // The sequence number has at least four digits, and the %s, %n and %d in the argument are
  // printed as plain text.
  EXPECT_TRUE(
      std::regex_match(stdout_[0], std::regex("<[0-9]{4,}> WARNING - hello 42 name%s%n%d\n")))
      << stdout_[0];

  char line[kLogLineBuffer];
  format_log_line(line, 42, kLogInfo, "x");
  EXPECT_STREQ(line, "<0042> INFO - x\n");
  // A message that already ends in a line feed gets no second one.
  format_log_line(line, 7, kLogError, "ends in its own line feed\n");
  EXPECT_STREQ(line, "<0007> ERROR - ends in its own line feed\n");
}

TEST_F(LogTest, OverlongLineIsCutAndKeepsItsLineFeed) {
  configure(1, {}, 1);
  const std::string big(3000, 'a');
  // More than 3000 characters: the line is cut to 1023, "tail" is lost, and the last character is
  // still the line feed.
  DEVIO_LOG(g_device, kLogInfo, "%s%s", big.c_str(), "tail");
  ASSERT_EQ(stdout_.size(), 1u);
  EXPECT_EQ(stdout_[0].size(), 1023u);
  EXPECT_EQ(stdout_[0].back(), '\n');
  EXPECT_EQ(stdout_[0].find("tail"), std::string::npos);
}

TEST_F(LogTest, AssertionLineGoesThroughTheUntaggedContext) {
  configure(1, {}, {}, "-*");
  // Logged at ERROR through the untagged context, so "-*" does not hide it; the line shows the
  // given name, the line number and the expression.
  log_assert_failure("NamedMutex", 12, "hMutex_ != NULL");
  const auto lines = debugger_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR - NamedMutex(12): ASSERT FAILURE! Expression: hMutex_ != NULL\n"),
            std::string::npos);
}

// The facade writes under the library's tag "Devio"; every feature announces itself through
// its own context, so that its tag alone decides whether the line is written.
TEST_F(LogTest, FacadeAndFeatureLinesCarryTheirComponentsTags) {
  // Output 1 sends lines to standard output, where the checks below look, and only the Devio tag
  // is enabled.
  configure(1, {}, 1, "-* +Devio");
  {
    CDevio facade;
    bool value;
    // Item 8 fails, as the config test shows, but the facade still writes a line for the call.
    EXPECT_FALSE(facade.config_get(8, &value));
    facade.shutdown();
  }
  bool facade_line = false;
  for (const auto& line : stdout_)
    facade_line |= line.find("- CDevio::config_get 8\n") != std::string::npos;
  EXPECT_TRUE(facade_line);

  // The feature table is filled on its first use: watch that in a process of its own.
  auto only_00c0_announced = [this] {
    // Only one feature's tag is enabled. Asking about any feature fills the table, and each
    // feature announces itself under its own tag.
    configure(1, {}, 1, "-* +Feature00c0DFUControl");
    (void)feature_registered(0x0000);
    int ours = 0;
    int others = 0;
    for (const auto& line : stdout_) {
      if (line.find(" included\n") == std::string::npos) continue;
      // Counts the "included" announcements; exactly one may pass the filter, the one for 00C0.
      ++(line.find("DEBUG - Devio: Feature00C0 included\n") != std::string::npos ? ours : others);
    }
    // The verdict leaves the child process only through its exit code: 0 when the one announcement
    // written is ours.
    std::exit(ours == 1 && others == 0 ? 0 : 1);
  };
  // The threadsafe style runs the child as a fresh run of the program, so its feature table is
  // unfilled even if earlier tests filled this process's table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(only_00c0_announced(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace devio
