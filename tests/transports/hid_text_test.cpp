/*
 * Checks two HID text helpers: ascii_lower, which must change only ASCII letters, and
 * format_report_dump, which writes a report as a bounded line of hex bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devio/os/hid_text.h"

namespace {

TEST(HidText, LowerCasesAsciiOnlyAndLeavesUtf8Alone) {
  EXPECT_EQ(devio::ascii_lower("\\\\?\\HID#VID_1209&PID_A7E0"), "\\\\?\\hid#vid_1209&pid_a7e0");
  // "Ä" (C3 84) and "É" (C3 89) must come through byte for byte.
  EXPECT_EQ(devio::ascii_lower("A\xC3\x84Z\xC3\x89"), "a\xC3\x84z\xC3\x89");
}

TEST(HidText, ReportDumpIsBoundedAndMarksACut) {
  char line[devio::kReportDumpBuffer];
  size_t n = devio::format_report_dump(line, 0xa7e0, "[W]", {0x10, 0xff, 0x00});
  EXPECT_STREQ(line, "0xa7e0 [W]: 10 ff 00 ");
  EXPECT_EQ(n, std::strlen(line));

  std::vector<uint8_t> big(4096, 0xAB);
  // 4096 bytes cannot all fit, so the returned length stays below the buffer size and the line
  // ends with "..." where it was cut.
  n = devio::format_report_dump(line, 0xa7e0, "[R]", big);
  EXPECT_LT(n, sizeof line);
  EXPECT_EQ(n, std::strlen(line));
  EXPECT_EQ(std::string(line).substr(n - 3), "...");
}

}  // namespace
