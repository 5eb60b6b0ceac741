/*
 * Tests how filterHex turns Intel HEX text into 16-byte data lines inside a memory window, or
 * refuses the image with ROVA_RESOURCE_ERROR and a reason. checkHex reads the record structure
 * only. The record, data16 and run helpers build records with correct checksums, so each case
 * changes just one thing. A table of images covers line ends, malformed records, address records,
 * window limits, grouping for the RAM buffer and overlapping writes. Further tests cover
 * LineProgress percent events and, on non-Windows hosts, compare the kept bytes with what srec_cat
 * crops from the same images.
 */
#include "engine/hex_image.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/firmware/sample_firmware.h"

namespace {

using engine::checkHex;
using engine::DataLine;
using engine::filterHex;
using engine::HexFilterResult;
using engine::LineGrouping;
using engine::MemoryWindow;

// The first two fields are the window's start and inclusive end, as the srec_cat command below
// uses them. A line at 0x7FF0 or above therefore falls outside, and AddressesOutsideTheWindow
// relies on that.
constexpr MemoryWindow kWindow{0x0800, 0x7FEF, 0x0200};

std::span<const uint8_t> bytesOf(const std::string& text) {
  // A view over the string's own bytes, with no copy, valid only while the string lives. Callers
  // pass temporaries such as kEla + kEof only within the one full expression that uses them.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One Intel HEX record with its checksum, without a line end.
std::string record(unsigned type, unsigned address, const std::vector<uint8_t>& data) {
  // Record layout: byte count, address high byte, address low byte, record type, then the data.
  // Address bits above 16 are dropped by the casts.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // The checksum makes all bytes sum to 0 mod 256. For the end-of-file record the bytes 00 00 00
  // 01 sum to 1, so the checksum is FF, giving ":00000001FF".
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string text = ":";
  // Two hex digits plus snprintf's terminating NUL.
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for chars with the high bit set.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<uint8_t> filler(size_t count, uint8_t seed) {
  std::vector<uint8_t> data(count);
  // The bytes count up from seed and wrap at 256.
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(seed + i);
  return data;
}

std::string data16(unsigned address) {
  // The seed is the address shifted right by four and cut to a byte, so neighbouring lines differ
  // in content. For example, 0x0810 gives bytes 0x81, 0x82, and so on.
  return record(0x00, address, filler(16, address >> 4));
}

// `count` 16-byte lines from `address` up, one record per line.
std::string run(unsigned address, unsigned count) {
  std::string text;
  // Each record starts 16 bytes after the previous one, so run(0x800, 8) fills 0x0800 to 0x087F
  // without gaps.
  for (unsigned i = 0; i < count; ++i) text += data16(address + 16 * i) + "\n";
  return text;
}

// kEla resets the upper 16 address bits to zero. kSla is a start-address record for 0x00000800,
// with its four data bytes big-endian. kEof ends the image.
const std::string kEof = record(0x01, 0, {}) + "\n";
const std::string kEla = record(0x04, 0, {0x00, 0x00}) + "\n";
const std::string kSla = record(0x05, 0, {0x00, 0x00, 0x08, 0x00}) + "\n";

std::vector<unsigned> addressesOf(const HexFilterResult& result) {
  // Addresses in the order filterHex returned the lines, so the case table also checks their
  // order.
  std::vector<unsigned> addresses;
  for (const DataLine& line : result.lines) addresses.push_back(line.address);
  return addresses;
}

TEST(HexImage, SampleImageBecomesItsDataLines) {
  // Requires the sample image on disk to be byte-for-byte what makeReceiverHex generates. The data
  // checks below can then index the generator's flash array directly.
  std::ifstream file(std::string(SAMPLE_FIRMWARE_DIR) + "/receiver.hex", std::ios::binary);
  const std::string hex((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(hex, sample_firmware::makeReceiverHex());
  const std::vector<uint8_t> flash = sample_firmware::makeReceiverFlash();

  // 1919 lines of 16 bytes are 30704 bytes (0x77F0). Starting at 0x0800 they end at 0x7FEF, so the
  // sample fills the whole window.
  HexFilterResult result = filterHex(bytesOf(hex), kWindow, LineGrouping::RamBuffer);
  ASSERT_EQ(result.status, ROVA_SUCCESS) << result.error;
  ASSERT_EQ(result.lines.size(), 1919u);
  EXPECT_EQ(result.startAddress, 0x0800u);
  for (size_t i = 0; i < result.lines.size(); ++i) {
    const DataLine& line = result.lines[i];
    ASSERT_EQ(line.address, 0x0800 + 16 * i);
    ASSERT_EQ(line.length, 16);
    // flash[0] corresponds to address 0x0800, so line i must equal flash bytes 16*i to 16*i+15.
    ASSERT_TRUE(std::equal(line.data.begin(), line.data.begin() + 16, flash.begin() + 16 * i))
        << "line " << i;
  }
  // The structural check accepts the same image that the filter accepted.
  EXPECT_EQ(checkHex(bytesOf(hex)).status, ROVA_SUCCESS);
}

// Each image with the outcome it must give: the lines that survive, or the refusal (11) and
// a word of its reason. Windows are inclusive, as the bootloader reports them.
struct HexCase {
  // Used as the test-name suffix, so each name must be unique and a valid identifier.
  const char* name;
  std::string image;
  LineGrouping grouping;
  std::vector<unsigned> lines;  // addresses of the data lines; empty: refused
  // Substring looked for in result.error. The empty default would match any message, so every
  // refused case sets one.
  const char* reason = "";
};

class HexImageCases : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexImageCases, GiveTheirOutcome) {
  const HexCase& c = GetParam();
  // Every case uses the same window; only the image and the grouping vary.
  HexFilterResult result = filterHex(bytesOf(c.image), kWindow, c.grouping);
  if (c.lines.empty()) {
    // A refusal must come with no lines at all, not the lines read before the fault.
    EXPECT_EQ(result.status, ROVA_RESOURCE_ERROR);
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    EXPECT_TRUE(result.lines.empty());
  } else {
    ASSERT_EQ(result.status, ROVA_SUCCESS) << result.error;
    // The exact list of addresses, in order, must match.
    EXPECT_EQ(addressesOf(result), c.lines);
  }
}

// Addresses address, address+16, and so on. For example, linesFrom(0x800, 8) gives 0x0800 through
// 0x0870.
std::vector<unsigned> linesFrom(unsigned address, unsigned count) {
  std::vector<unsigned> addresses;
  for (unsigned i = 0; i < count; ++i) addresses.push_back(address + 16 * i);
  return addresses;
}

std::vector<unsigned> concat(std::vector<unsigned> a, const std::vector<unsigned>& b) {
  // a is a by-value copy, so appending to it leaves the caller's vector untouched.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// kLine is 43 characters: colon, count "10", address "0800", type "00", 32 data digits, 2 checksum
// digits. substr(0, 21) keeps only six data bytes, hence "byte count runs past". substr(3) drops
// ":10", so ":20" claims 32 bytes where 16 stand, and ":0F" claims 15, leaving extra digits.
const std::string kLine = data16(0x0800);

INSTANTIATE_TEST_SUITE_P(
    Images, HexImageCases,
    ::testing::Values(
        HexCase{
            "CrLfBlankLinesAndTextAfterEof",
            kEla + "\r\n" + record(0, 0x800, filler(16, 1)) + "\r\n\r\n" + kEof + "trailing notes",
            LineGrouping::RamBuffer,
            {0x0800}},
        HexCase{"CarriageReturnLineEnds",
                kLine + "\r" + data16(0x0810) + "\r" + kEof,
                LineGrouping::RamBuffer,
                {0x0800, 0x0810}},
        HexCase{"LowercaseDigitsAndTextBeforeTheColon",
                "x " + lower(record(0, 0x800, filler(16, 0xAB))) + "  \n" + kEof,
                LineGrouping::RamBuffer,
                {0x0800}},
        HexCase{"CutLine",
                kLine.substr(0, 21) + "\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "line 1: byte count runs past"},
        HexCase{"CutBeforeTheType", ":1008\n" + kEof, LineGrouping::RamBuffer, {}, "cut short"},
        HexCase{"LengthByteRunsPastTheLine",
                ":20" + kLine.substr(3) + "\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "runs past"},
        HexCase{"MoreDigitsThanTheLengthByte",
                ":0F" + kLine.substr(3) + "\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "more digits"},
        HexCase{"RecordLongerThanAFrame",
                record(0, 0x800, filler(29, 0)) + "\n" + kEof,
                LineGrouping::None,
                {},
                "29 bytes"},
        HexCase{"NoEndOfFile", kEla + run(0x800, 8), LineGrouping::RamBuffer, {}, "no end-of-file"},
        HexCase{"BadChecksum",
                kLine.substr(0, kLine.size() - 2) + "00\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "checksum"},
        HexCase{"NotAHexDigit",
                ":10080000" + std::string(32, 'G') + "00\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "not a hexadecimal digit"},
        HexCase{"UnknownRecordType",
                record(0x06, 0, {}) + "\n" + kEof,
                LineGrouping::None,
                {},
                "record type 6"},
        // Extended and start address records are interpreted, never programmed: an upper
        // address of 1 moves the data out of the 16-bit window.
        HexCase{"ExtendedLinearAddressMovesDataOut",
                record(0x04, 0, {0x00, 0x01}) + "\n" + run(0x800, 2) + kEla + run(0x900, 1) + kSla +
                    kEof,
                LineGrouping::None,
                {0x0900}},
        HexCase{
            "ExtendedSegmentAddress",
            record(0x02, 0, {0x00, 0x80}) + "\n" + record(0, 0x0000, filler(16, 0)) + "\n" + kEof,
            LineGrouping::None,
            {0x0800}},
        // Lines outside the window are left out whole, silently.
        HexCase{"AddressesOutsideTheWindow",
                kEla + data16(0x07F0) + "\n" + data16(0x07F8) + "\n" + run(0x800, 8) +
                    data16(0x7FE8) + "\n" + data16(0x7FF0) + "\n" + kEof,
                LineGrouping::RamBuffer, linesFrom(0x800, 8)},
        HexCase{"NothingInsideTheWindow",
                kEla + run(0x0000, 8) + kSla + kEof,
                LineGrouping::RamBuffer,
                {},
                "no data line inside the memory window"},
        HexCase{"OnlyAddressRecords", kEla + kSla + kEof, LineGrouping::None, {}, "no data line"},
        // The RAM buffer takes groups of eight consecutive 16-byte lines.
        HexCase{"GapInsideAGroup",
                run(0x800, 4) + run(0x880, 4) + kEof,
                LineGrouping::RamBuffer,
                {},
                "0x0880 does not follow"},
        HexCase{"GapInsideAGroupOneLinePerCommand", run(0x800, 4) + run(0x880, 4) + kEof,
                LineGrouping::None, concat(linesFrom(0x800, 4), linesFrom(0x880, 4))},
        HexCase{"ShortLineInsideAGroup",
                run(0x800, 3) + record(0, 0x830, filler(8, 0)) + "\n" + run(0x838, 1) + kEof,
                LineGrouping::RamBuffer,
                {},
                "0x0830 holds 8 bytes"},
        HexCase{"ShortLastLine",
                run(0x800, 3) + record(0, 0x830, filler(8, 0)) + "\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "holds 8 bytes"},
        HexCase{"GapBetweenGroups", run(0x800, 8) + run(0x1000, 3) + kEof, LineGrouping::RamBuffer,
                concat(linesFrom(0x800, 8), linesFrom(0x1000, 3))},
        HexCase{"LinesOutOfOrderInsideAGroup",
                data16(0x810) + "\n" + data16(0x800) + "\n" + kEof,
                LineGrouping::RamBuffer,
                {},
                "does not follow"},
        // The buffer is programmed at its first line's address: a 16-byte boundary.
        HexCase{"GroupOffTheBoundary",
                run(0x808, 8) + kEof,
                LineGrouping::RamBuffer,
                {},
                "0x0808 is not on a 16-byte boundary"},
        HexCase{"OffTheBoundaryOneLinePerCommand",
                run(0x808, 2) + kEof,
                LineGrouping::None,
                {0x808, 0x818}},
        // Flash keeps the AND of two writes: no address may be written twice.
        HexCase{"TwoGroupsOverTheSameAddresses",
                run(0x1000, 8) + run(0x1000, 8) + kEof,
                LineGrouping::RamBuffer,
                {},
                "line 9: data at 0x00001000 written before, on line 1"},
        HexCase{"OneByteWrittenTwice",
                run(0x800, 1) + record(0, 0x80F, {0x00}) + "\n" + kEof,
                LineGrouping::None,
                {},
                "data at 0x0000080F written before"},
        HexCase{"TheSameOffsetUnderAnotherUpperAddress",
                run(0x800, 1) + record(0x04, 0, {0x00, 0x01}) + "\n" + run(0x800, 1) + kEof,
                LineGrouping::None,
                {0x800}}),
    [](const ::testing::TestParamInfo<HexCase>& info) { return info.param.name; });

TEST(HexImage, CheckWithoutWindowReadsTheRecordsOnly) {
  // Structure alone: fine even with nothing that a window would keep.
  EXPECT_EQ(checkHex(bytesOf(kEla + run(0, 3) + kSla + kEof)).status, ROVA_SUCCESS);
  HexFilterResult cut = checkHex(bytesOf(kEla + kLine.substr(0, 30) + "\n" + kEof));
  EXPECT_EQ(cut.status, ROVA_RESOURCE_ERROR);
  EXPECT_NE(cut.error.find("line 2"), std::string::npos) << cut.error;
  // A missing end-of-file record and empty input are refused even without a window.
  EXPECT_EQ(checkHex(bytesOf(kEla + run(0x800, 3))).status, ROVA_RESOURCE_ERROR);
  EXPECT_EQ(checkHex({}).status, ROVA_RESOURCE_ERROR);
}

TEST(HexImage, ProgressReachesOneHundredAndNeverPassesIt) {
  // firstAt is lines/100 in integer division in each row: 1919 gives 19, 800 gives 8, 100 gives 1.
  // Row 99 gives 0, and in that row no event is ever reported.
  struct Case {
    size_t lines;
    int events;
    size_t firstAt;  // lines written when the first percent is reported
  };
  for (const Case& c :
       {Case{1919, 100, 19}, Case{800, 100, 8}, Case{100, 100, 1}, Case{99, 0, 0}, Case{0, 0, 0}}) {
    engine::LineProgress progress(c.lines);
    int events = 0;
    int last = 0;
    size_t firstAt = 0;
    for (size_t i = 1; i <= c.lines; ++i) {
      const int percent = progress.lineWritten();
      // Zero means no new percent for this line. Any other value must be exactly one above the
      // last, so percents are never skipped or repeated.
      if (percent == 0) continue;
      EXPECT_EQ(percent, last + 1) << c.lines << " lines";
      if (firstAt == 0) firstAt = i;
      last = percent;
      ++events;
    }
    EXPECT_EQ(events, c.events) << c.lines << " lines";
    EXPECT_EQ(firstAt, c.firstAt) << c.lines << " lines";
    // Even after the last line the stored percent stays at or below 100.
    EXPECT_LE(progress.percent(), 100);
  }
}

// ---- Cross-check against srec_cat ----
// srec_cat is a Linux tool, run through the shell.
#ifndef _WIN32

std::string findSrecCat() {
  // Falls back to two standard directories when PATH is unset.
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The condition start <= size also visits the entry after a trailing colon. Each entry between
  // colons is tried in order, and the first executable srec_cat wins.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/srec_cat";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// srec_cat cuts the window out of the image and writes it as plain bytes from the window
// start; our lines, laid side by side, must give the same bytes.
TEST(HexImage, AgreesWithSrecCatOnTheSampleImages) {
  const std::string srecCat = findSrecCat();
  // Without the tool the comparison is skipped rather than failed.
  if (srecCat.empty()) GTEST_SKIP() << "srec_cat (Debian package srecord) is not installed";

  sample_firmware::ReceiverImageOptions crlf;
  crlf.lineEnd = "\r\n";
  sample_firmware::ReceiverImageOptions smaller;
  // The smaller variant starts at 0x1000, so the padding step below must add 0x0800 leading zeros.
  smaller.start = 0x1000;
  smaller.end = 0x3FFF;
  // The images the build generates, and variants of them.
  std::vector<std::pair<std::string, std::string>> images;
  for (const char* file : {"receiver.hex", "older-receiver/receiver.hex"}) {
    std::ifstream in(std::string(SAMPLE_FIRMWARE_DIR) + "/" + file, std::ios::binary);
    images.emplace_back(file, std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_FALSE(images.back().second.empty()) << file;
  }
  images.emplace_back("crlf", sample_firmware::makeReceiverHex(crlf));
  images.emplace_back("smaller", sample_firmware::makeReceiverHex(smaller));

  // Files are named by index, so each image has its own pair. They are overwritten on each run.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "hex-srec";
  std::filesystem::create_directories(dir);
  int index = 0;
  for (const auto& [name, hex] : images) {
    SCOPED_TRACE(name);
    const std::filesystem::path in = dir / ("image" + std::to_string(index) + ".hex");
    const std::filesystem::path out = dir / ("image" + std::to_string(index) + ".bin");
    ++index;
    // The temporary stream is flushed and closed at the end of this statement, before srec_cat
    // reads the file.
    std::ofstream(in, std::ios::binary) << hex;

    char command[1024];
    // -crop takes an exclusive upper bound, hence end + 1 for the inclusive window. -offset -start
    // moves the window start to byte 0 of the binary output.
    std::snprintf(command, sizeof command,
                  "'%s' '%s' -Intel -crop 0x%X 0x%X -offset -0x%X -o '%s' -Binary 2>&1",
                  srecCat.c_str(), in.c_str(), kWindow.start, kWindow.end + 1, kWindow.start,
                  out.c_str());
    // The shell's status is 0 only when srec_cat exits successfully. Its stderr is folded into
    // stdout by 2>&1.
    ASSERT_EQ(std::system(command), 0) << command;
    std::ifstream file(out, std::ios::binary);
    const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(file)), {});

    HexFilterResult result = filterHex(bytesOf(hex), kWindow, LineGrouping::RamBuffer);
    ASSERT_EQ(result.status, ROVA_SUCCESS) << result.error;
    ASSERT_FALSE(result.lines.empty());
    std::vector<uint8_t> ours;
    // Each line must begin where the previous one ended, since the bytes are laid end to end with
    // no gap filling.
    unsigned next = result.lines.front().address;
    for (const DataLine& line : result.lines) {
      ASSERT_EQ(line.address, next) << "the sample images have no gaps";
      ours.insert(ours.end(), line.data.begin(), line.data.begin() + line.length);
      next += line.length;
    }
    // srec_cat's output starts at the window start; ours at the first line.
    std::vector<uint8_t> leading(result.lines.front().address - kWindow.start, 0);
    // The zero padding stands in for the window bytes before the first line, which srec_cat's
    // output also starts from.
    ours.insert(ours.begin(), leading.begin(), leading.end());
    EXPECT_EQ(ours, expected);
  }
}

#endif  // _WIN32

}  // namespace
