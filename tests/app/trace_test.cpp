#include <fstream>
#include <iterator>
#include <regex>

#include "platform/debugout.h"
#include "test_env.h"

namespace app {
namespace {

using app_test::TempHome;

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The trace's own time prefix, on a virtual clock standing 1.5 s after process start.
class TraceTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    platform::setClockForTesting(&clock_);
  }
  platform::VirtualClock clock_{TraceEpoch() + std::chrono::milliseconds(1500)};
};

TEST_F(TraceTest, NewFileGetsBomHeaderAndCrLfLines) {
  ASSERT_TRUE(OpenDefaultTraceLog());
  AppTrace("CArvexDFUDlg::SwitchToState() called from %d to %d\n", 0, 8);
  AppTrace("no line feed");
  AppTrace(" continues\n");
  CloseTraceLog();

  const std::string bytes = ReadBytes(documents_ / kTraceLogName);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
  // Header: prefix, CR LF, CR LF, [date time], CR LF, CR LF.
  std::string header = bytes.substr(2, Utf16("00001.500: \r\n\r\n[").size());
  EXPECT_EQ(header, Utf16("00001.500: \r\n\r\n["));
  std::string ascii;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], '\0');
    ascii.push_back(bytes[i]);
  }
  EXPECT_TRUE(std::regex_match(
      ascii,
      std::regex("00001\\.500: \r\n\r\n\\[\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\]\r\n\r\n"
                 "00001\\.500: CArvexDFUDlg::SwitchToState\\(\\) called from 0 to 8\r\n"
                 "00001\\.500: no line feed00001\\.500:  continues\r\n")))
      << ascii;
}

TEST_F(TraceTest, SecondRunAppendsWithoutSecondBom) {
  ASSERT_TRUE(OpenDefaultTraceLog());
  CloseTraceLog();
  const size_t first = ReadBytes(documents_ / kTraceLogName).size();
  ASSERT_TRUE(OpenDefaultTraceLog());
  CloseTraceLog();
  const std::string bytes = ReadBytes(documents_ / kTraceLogName);
  EXPECT_EQ(bytes.size(), 2 * first - 2);
  EXPECT_EQ(bytes.find(std::string("\xFF\xFE", 2), 2), std::string::npos);
}

// The log never grows without bound: past the limit at start it is moved aside, replacing
// the one moved aside before, and a new log begins.
TEST_F(TraceTest, LogPastTheLimitIsMovedAsideAtStart) {
  const auto log = documents_ / kTraceLogName;
  const auto old = documents_ / (std::string(kTraceLogName) + kTraceLogOldSuffix);
  std::filesystem::create_directories(documents_);
  std::ofstream(old) << "older";
  {
    std::ofstream out(log, std::ios::binary);
    out << std::string(kTraceLogRotateBytes, 'x');  // at the limit: kept
  }
  ASSERT_TRUE(OpenDefaultTraceLog());
  CloseTraceLog();
  EXPECT_GT(std::filesystem::file_size(log), kTraceLogRotateBytes);
  EXPECT_EQ(ReadBytes(old), "older");

  const auto size = std::filesystem::file_size(log);
  ASSERT_TRUE(OpenDefaultTraceLog());
  AppTrace("after\n");
  CloseTraceLog();
  EXPECT_EQ(std::filesystem::file_size(old), size);
  const std::string fresh = ReadBytes(log);
  EXPECT_EQ(fresh.substr(0, 2), std::string("\xFF\xFE", 2));
  EXPECT_NE(fresh.find(Utf16("after")), std::string::npos);
  EXPECT_LT(fresh.size(), 1024u);
}

TEST_F(TraceTest, DebuggerOutputWithoutFileAndUnopenableLog) {
  std::string captured;
  platform::debugout::setCaptureForTesting([&](std::string_view s) { captured += s; });
  EXPECT_FALSE(OpenTraceLog((root_ / "missing" / "dir" / "x.log").string()));
  AppTrace("value %d\n", 42);
  platform::debugout::setCaptureForTesting({});
  EXPECT_EQ(captured, "00001.500: value 42\n");
}

// Whoever can write the Documents folder could put a link at the log's name, and a tool
// run by root with that user's environment would append to whatever it names.
// Linux only: a symbolic link needs a privilege on Windows that a test cannot assume.
#ifndef _WIN32
TEST_F(TraceTest, ALinkAtTheLogsNameIsNotFollowed) {
  std::filesystem::create_directories(documents_);
  const std::filesystem::path target = root_ / "someone-elses.conf";
  { std::ofstream(target) << "keep me\n"; }
  std::filesystem::create_symlink(target, documents_ / kTraceLogName);
  EXPECT_FALSE(OpenDefaultTraceLog());
  AppTrace("nothing reaches the link's target\n");
  CloseTraceLog();
  EXPECT_EQ(ReadBytes(target), "keep me\n");
  // Nor is a dangling one made into a file.
  std::filesystem::remove(documents_ / kTraceLogName);
  std::filesystem::create_symlink(root_ / "new.conf", documents_ / kTraceLogName);
  EXPECT_FALSE(OpenDefaultTraceLog());
  EXPECT_FALSE(std::filesystem::exists(root_ / "new.conf"));
}
#endif  // _WIN32

TEST_F(TraceTest, LongMessagesAreCutKeepingTheLineFeed) {
  std::string captured;
  platform::debugout::setCaptureForTesting([&](std::string_view s) { captured = s; });
  const std::string prefix = "00001.500: ";
  AppTrace("%s", std::string(2000, 'a').c_str());
  EXPECT_EQ(captured, prefix + std::string(kTraceMessageLimit, 'a'));
  AppTrace("%s\n", std::string(2000, 'b').c_str());
  EXPECT_EQ(captured, prefix + std::string(kTraceMessageLimit - 1, 'b') + "\n");
  // A character outside the basic plane takes two units and is never split.
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string text = std::string(kTraceMessageLimit - 1, 'c') + emoji;
  AppTrace("%s", text.c_str());
  EXPECT_EQ(captured, prefix + std::string(kTraceMessageLimit - 1, 'c'));
  AppTrace("%s", std::string(kTraceMessageLimit, 'd').c_str());
  EXPECT_EQ(captured, prefix + std::string(kTraceMessageLimit, 'd'));
  platform::debugout::setCaptureForTesting({});
}

TEST_F(TraceTest, TimePrefixIsSecondsSinceStartRoundedToTheMillisecond) {
  std::string captured;
  platform::debugout::setCaptureForTesting([&](std::string_view s) { captured = s; });
  struct Case {
    std::chrono::microseconds advance;
    const char* prefix;
  };
  using std::chrono::microseconds;
  for (const Case& c :
       {Case{microseconds(0), "00001.500: "}, Case{microseconds(499), "00001.500: "},  // 1.500499 s
        Case{microseconds(1), "00001.501: "},  // 1.5005 s rounds up
        Case{microseconds(98'499'500), "00100.000: "},
        Case{microseconds(99'899'900'000), "99999.900: "},
        Case{microseconds(200'000'000), "100199.900: "}}) {
    clock_.advance(c.advance);
    AppTrace("x\n");
    EXPECT_EQ(captured, std::string(c.prefix) + "x\n");
  }
  // A clock that stands before the start (a test's fresh virtual clock) shows 0.
  platform::VirtualClock early;
  platform::setClockForTesting(&early);
  AppTrace("y\n");
  EXPECT_EQ(captured, "00000.000: y\n");
  platform::setClockForTesting(&clock_);
  platform::debugout::setCaptureForTesting({});
}

TEST(TraceEncodingTest, Utf8BecomesUtf16Le) {
  EXPECT_EQ(ToUtf16LeWithCrLf("a\n"), std::string("a\0\r\0\n\0", 6));
  EXPECT_EQ(ToUtf16LeWithCrLf("\xC3\xBC"), std::string("\xFC\x00", 2));  // ü
  EXPECT_EQ(ToUtf16LeWithCrLf("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
  EXPECT_EQ(ToUtf16LeWithCrLf("\xFF"), std::string("\xFD\xFF", 2));  // malformed
}

}  // namespace
}  // namespace app
