// The engine log, the statistics file and the pending-job file: formats read back from disk,
// the level switches, the trim, and where and how the files are made.
#include "engine/engine_log.h"

#include <gtest/gtest.h>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/text.h"
#include "platform/debugout.h"
#include "platform/registry.h"
#include "platform/thread_id.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// UTF-16LE file contents as UTF-8 (NULs kept, so statistics terminators show).
std::string readUtf16(const fs::path& p) {
  // Each pair of bytes is read little-endian into one UTF-16 unit. A trailing odd byte is dropped
  // because the loop needs i + 1 < size.
  const std::string bytes = readBytes(p);
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  // Converted piece by piece between NULs, which the conversion would otherwise end at.
  std::string out;
  size_t start = 0;
  // For example, units "ab\0c" give "ab", a NUL, then "c". The piece after the last NUL is added
  // after the loop.
  for (size_t nul; (nul = text.find(u'\0', start)) != std::u16string::npos; start = nul + 1) {
    out += engine::toUtf8(std::u16string_view(text).substr(start, nul - start));
    out.push_back('\0');
  }
  out += engine::toUtf8(std::u16string_view(text).substr(start));
  return out;
}

// Widens each char to a UTF-16LE unit with a zero high byte. This only matches the engine's
// encoding for ASCII input.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Splits on CR LF only. Any text after the last CR LF fails the check below and is left out of the
// result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2) {
    out.push_back(text.substr(start, i - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
  return out;
}

// Passes a format that is not a literal, as a caller's table of formats would.
void writeWithFormat(engine::EngineLog& log, const char* fmt, ...) {
  // Going through a va_list hands vwrite a format chosen at run time, not a literal checked at
  // compile time.
  va_list args;
  va_start(args, fmt);
  log.vwrite(engine::kLogError, fmt, args);
  va_end(args);
}

class EngineLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test so tests never share files. remove_all first
    // clears anything left by an earlier run that stopped early.
    base_ = fs::temp_directory_path() /
            ("engine-log-" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The level defaults to 0. Passing std::nullopt leaves the level unset, and the registry test
  // shows the log then reads it from the machine registry.
  engine::EngineLog::Settings settings(std::optional<uint32_t> level = 0) {
    engine::EngineLog::Settings s;
    s.base = arvex_test::textOf(base_);
    s.loggingLevel = level;
    return s;
  }
  // The log writes into these two subfolders of the base folder, which the link test replaces with
  // a link.
  fs::path folder() const { return base_ / "KestoShrd" / "Tessel"; }
  fs::path logFile() const { return folder() / "EngineLog.txt"; }

  fs::path base_;
};

// Matches the time prefix of every line, "[hh:mm:ss:ffff]: ", with four digits after the seconds.
const std::string kTime = R"(\[\d\d:\d\d:\d\d:\d{4}\]: )";

// A run writes four lines: a dated header, each message with the writer's thread id, and a closing
// line of 97 dashes.
TEST_F(EngineLogTest, LinesHaveTheTimePrefixThreadIdAndASeparatorAtEachEnd) {
  {
    engine::EngineLog log(settings());
    ASSERT_TRUE(log.isOpen());
    // As paths: Windows takes either separator.
    EXPECT_EQ(fs::path(log.logPath()), logFile());
    // Messages are formatted printf-style: "%d.%d.%d" with 2, 10, 13 becomes "2.10.13".
    log.write(engine::kLogEvent, "Tessel Loaded DLL: %d.%d.%d", 2, 10, 13);
    log.write(engine::kLogError, "second %s", "line");
  }
  const auto text = lines(readUtf16(logFile()));
  ASSERT_EQ(text.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      text[0],
      std::regex(
          kTime +
          R"(----------\[\d\d-\d\d-\d{4}\]------------------------- Tessel API ------------------------------------)")))
      << text[0];
  // The id may be zero-padded in the file, hence "<0*" in the patterns below.
  const std::string tid = std::to_string(platform::currentThreadId());
  EXPECT_TRUE(
      std::regex_match(text[1], std::regex(kTime + "<0*" + tid + ">Tessel Loaded DLL: 2.10.13")))
      << text[1];
  EXPECT_TRUE(std::regex_match(text[2], std::regex(kTime + "<0*" + tid + ">second line")))
      << text[2];
  EXPECT_TRUE(std::regex_match(text[3], std::regex(kTime + std::string(97, '-')))) << text[3];
  // UTF-16LE without a byte-order mark.
  const std::string raw = readBytes(logFile());
  // The file begins with "[" and a zero byte, the time prefix in UTF-16LE, so no byte-order mark
  // comes before it.
  EXPECT_EQ(raw.substr(0, 2), std::string("[\0", 2));
}

// The header is written only with the first line that reaches the file, yet the empty file is
// still made. At level 0 a trace line is dropped, so the file stays at zero bytes.
TEST_F(EngineLogTest, AProcessThatLogsNothingWritesNoHeaderAndNoClosingLine) {
  { engine::EngineLog log(settings()); }
  EXPECT_EQ(fs::file_size(logFile()), 0u);
  {
    engine::EngineLog log(settings());
    log.write(engine::kLogTrace, "dropped: trace is off");
  }
  EXPECT_EQ(fs::file_size(logFile()), 0u);
}

// Each object opens the same file and appends. Two runs give six lines, three per run, and text[3]
// is the second run's header.
TEST_F(EngineLogTest, AppendsAcrossProcessesWithAHeaderEach) {
  for (int run = 0; run < 2; ++run) {
    engine::EngineLog log(settings());
    log.write(engine::kLogWarning, "run %d", run);
  }
  const auto text = lines(readUtf16(logFile()));
  ASSERT_EQ(text.size(), 6u);
  EXPECT_NE(text[1].find("run 0"), std::string::npos);
  EXPECT_NE(text[3].find("Tessel API"), std::string::npos);
  EXPECT_NE(text[4].find("run 1"), std::string::npos);
}

// The level table: which lines reach the file and whether a statistics file is made.
TEST_F(EngineLogTest, LoggingLevelSwitchesVerboseTraceAndStatistics) {
  // Per the table, bit 8 turns on trace lines and bit 4 turns on verbose lines and the statistics
  // file; 12 turns on both. Error lines are written at every level.
  struct Case {
    uint32_t level;
    bool verbose, trace;
  };
  for (const Case c :
       {Case{0, false, false}, Case{8, false, true}, Case{4, true, false}, Case{12, true, true}}) {
    SCOPED_TRACE(c.level);
    // The base folder is rebuilt for each case, so the "__DEBUG_LOGS__" check sees only this
    // level's effect.
    fs::remove_all(base_);
    fs::create_directories(base_);
    {
      engine::EngineLog log(settings(c.level));
      log.write(engine::kLogVerbose, "verbose line");
      log.write(engine::kLogTrace, "trace line");
      log.write(engine::kLogError, "error line");
      // statisticsPath is empty exactly when verbose is off, so no statistics file is planned.
      EXPECT_EQ(log.statisticsPath().empty(), !c.verbose);
    }
    const std::string text = readUtf16(logFile());
    EXPECT_EQ(text.find("verbose line") != std::string::npos, c.verbose);
    EXPECT_EQ(text.find("trace line") != std::string::npos, c.trace);
    EXPECT_NE(text.find("error line"), std::string::npos);
    // The statistics folder is created only when verbose logging is on.
    EXPECT_EQ(fs::exists(folder() / "__DEBUG_LOGS__"), c.verbose);
  }
}

TEST_F(EngineLogTest, LoggingLevelIsReadFromTheMachineRegistry) {
  platform::registry::Key key;
  // Create returns 0 on success. The DWORD written here is what a log built with an unset level
  // reads.
  ASSERT_EQ(platform::registry::Key::create(platform::registry::Hive::LocalMachine,
                                            "SOFTWARE\\KESTOVA\\TESSEL", key),
            0);
  ASSERT_EQ(key.writeDword("LoggingLevel", 8), 0);
  {
    engine::EngineLog log(settings(std::nullopt));
    EXPECT_TRUE(log.trace());
    EXPECT_FALSE(log.verbose());
  }
  ASSERT_EQ(
      platform::registry::Key::remove(platform::registry::Hive::LocalMachine, "SOFTWARE\\KESTOVA"),
      0);
  engine::EngineLog log(settings(std::nullopt));
  EXPECT_FALSE(log.trace());
}

TEST_F(EngineLogTest, StatisticsFileHasTheHeaderAndOneTerminatedLinePerAttempt) {
  std::string path;
  {
    // Level 4 enables statistics; the path is kept to read the file after the log object is gone.
    engine::EngineLog log(settings(4));
    path = log.statisticsPath();
    log.writeStatistics(
        engine::ReceiverStatisticsLine("Gaming Tessel receiver [0]", 3, true, 1234, 1919, ""));
    log.writeStatistics(engine::ReceiverStatisticsLine("Gaming Tessel receiver [0]", 4, false, 77,
                                                       12, "Generic DFU Error"));
    // The wireless line takes three more numbers, 2, 3 and 4, which fill the packet-failure,
    // link-loss and restart columns. Receiver lines write 0, nothing and 0 there.
    log.writeStatistics(engine::WirelessStatisticsLine("Tessaro", 5, true, 9000, 500, 2, 3, 4, ""));
  }
  // The file name carries the creation date and time, so each run with statistics makes a new
  // file.
  EXPECT_TRUE(
      std::regex_match(fs::path(path).filename().string(),
                       std::regex(R"(DFU_Engineering_Stats_\d+_\d+_\d{4}_Time_\d+_\d+_\d+\.csv)")))
      << path;
  EXPECT_EQ(fs::path(path).parent_path(), folder() / "__DEBUG_LOGS__");
  const std::string nul(1, '\0');
  // Each line, the header included, ends with a NUL unit and then CR LF. The flag prints as
  // SUCCESS or FAILURE, and an empty comment leaves the line ending in ";".
  EXPECT_EQ(readUtf16(path),
            "TEST NAME; DEVICE NAME; ATTEMPT; RESULT; EXEC TIME; PACKETS SENT; PACKET FAILURE; "
            "LINK LOSSES; RESTARTS; COMMENTS;" +
                nul + "\r\n" + "DFU Receiver;Gaming Tessel receiver [0];3;SUCCESS;1234;1919;0;;0;" +
                nul + "\r\n" +
                "DFU Receiver;Gaming Tessel receiver [0];4;FAILURE;77;12;0;;0;Generic DFU Error" +
                nul + "\r\n" + "DFU Lite 1;Tessaro;5;SUCCESS;9000;500;2;3;4;" + nul + "\r\n");
}

TEST_F(EngineLogTest, PendingJobFileHoldsTheDescriptionWhileAJobRuns) {
  engine::EngineLog log(settings());
  // The description is written at once as raw UTF-16LE, with no byte-order mark and no terminator.
  log.setPendingJob("Op[6],FWPackage[x], DevInfo[y]");
  EXPECT_EQ(readBytes(log.pendingJobPath()), utf16le("Op[6],FWPackage[x], DevInfo[y]"));
  // Clearing the job deletes the file rather than emptying it.
  log.setPendingJob(std::nullopt);
  EXPECT_FALSE(fs::exists(log.pendingJobPath()));
}

TEST_F(EngineLogTest, AnOversizedLogIsCutToItsLastMegabyteFromALineStart) {
  // The folder is made in advance because the oversized log must already exist before the log
  // object opens it.
  fs::create_directories(folder());
  std::string big;
  // Builds a UTF-16LE log just over 10,000,000 bytes of numbered CR LF lines, large enough to be
  // trimmed on open.
  for (int i = 0; big.size() <= 10'000'000; ++i)
    big += utf16le("line " + std::to_string(i) + "\r\n");
  // The stray byte makes the length odd. The check that the result starts with "line " then shows
  // the cut kept whole UTF-16 units from the start of a line.
  big.push_back('x');  // odd size, as in a log someone else cut
  { std::ofstream(logFile(), std::ios::binary) << big; }
  { engine::EngineLog log(settings()); }
  const std::string now = readBytes(logFile());
  // The bounds allow 4 bytes over a megabyte, the UTF-16 CR LF the cut adds, and up to 64 under
  // it, the partial line skipped to reach a line start.
  EXPECT_LE(now.size(), 1'000'000u + 4);
  EXPECT_GT(now.size(), 1'000'000u - 64);
  // It starts with a whole line of the old log and ends with the CR LF the cut adds.
  const std::string text = readUtf16(logFile());
  // rfind at position 0 works as a starts-with test.
  EXPECT_EQ(text.rfind("line ", 0), 0u) << text.substr(0, 40);
  const size_t eol = text.find("\r\n");
  const std::string first = text.substr(0, eol);
  // The first kept line must appear in the old log between two CR LFs, which proves it is a whole
  // line and not the tail of one.
  EXPECT_NE(big.find(utf16le("\r\n" + first + "\r\n")), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(EngineLogTest, FilesArePrivateAndNeverOpenedThroughALink) {
#ifndef _WIN32  // Windows files take their folder's access rules
  {
    // Level 4 makes the statistics file too, so all three files and the folder can be checked for
    // owner-only rights.
    engine::EngineLog log(settings(4));
    log.write(engine::kLogError, "x");
    log.setPendingJob("job");
    EXPECT_EQ(fs::status(log.logPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(log.statisticsPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(log.pendingJobPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  }
#endif
  // The log file a link elsewhere: the log stays closed and the target is untouched.
  const fs::path target = base_ / "target.txt";
  // The target's content must survive, showing nothing was written through the link.
  std::ofstream(target) << "keep";
  fs::create_directories(folder());
  fs::remove(logFile());
  std::error_code linkError;
  // The error_code form lets the test skip on a system where this user cannot make links, rather
  // than fail.
  fs::create_symlink(target, logFile(), linkError);
  if (linkError) GTEST_SKIP() << "this system makes no links for this user";
  {
    engine::EngineLog log(settings());
    // The log refuses to open a file that is a link, and writing afterwards has no effect.
    EXPECT_FALSE(log.isOpen());
    log.write(engine::kLogError, "x");
  }
  EXPECT_EQ(readBytes(target), "keep");
  // The folder a link elsewhere: not followed either.
  fs::remove_all(base_ / "KestoShrd");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directories(base_ / "KestoShrd");
  // Here the last folder itself is a link, so the log would land in "elsewhere" if the link were
  // followed.
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "KestoShrd" / "Tessel");
  {
    engine::EngineLog log(settings());
    EXPECT_FALSE(log.isOpen());
  }
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(EngineLogTest, AFormatTooLongIsRefusedWithAWarningOnTheDebugOutput) {
  std::string captured;
  // Debug output goes to this lambda until the empty function passed below restores normal output.
  platform::debugout::setCaptureForTesting([&](std::string_view s) { captured += s; });
  {
    engine::EngineLog log(settings());
    // The same 764 characters pass when they are the argument of "%s" but are refused as the
    // format itself. The limit applies to the format string, not to the formatted message.
    const std::string longFormat(764, 'a');
    log.write(engine::kLogError, "%s", longFormat.c_str());  // a long message is fine
    writeWithFormat(log, longFormat.c_str());
  }
  platform::debugout::setCaptureForTesting({});
  EXPECT_NE(captured.find(":: WARNING :: Cannot output the last log string."), std::string::npos);
  // Three lines: header, the long message and the closing line. The refused write added nothing to
  // the file.
  EXPECT_EQ(lines(readUtf16(logFile())).size(), 3u);  // header, the long message, closing line
}

}  // namespace
