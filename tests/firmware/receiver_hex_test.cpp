/*
 * Checks the receiver firmware from sample_firmware. Its Intel HEX text is read back by a strict
 * parser written here, and its records must cover the flash window in consecutive 16-byte lines.
 * The flash image's trailer must carry the version and a CRC that receiverVersionOf verifies.
 * parseHex appends the records to a vector, which the tests then inspect by position. Option tests
 * cover other versions, a spoiled CRC, a smaller window with CRLF line ends, and windows that
 * makeReceiverHex and makeReceiverFlash refuse by returning an empty result.
 */
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/firmware/sample_firmware.h"

namespace {

using sample_firmware::kReceiverWindow;
using sample_firmware::ReceiverImageOptions;

struct Record {
  unsigned type;
  unsigned address;
  std::vector<uint8_t> data;
};

// The value of one hex digit, or -1 for anything else, lowercase included.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the images use uppercase digits only
}

// A strict Intel HEX reader: one record per line, every checksum checked, nothing after
// the end-of-file record.
::testing::AssertionResult parseHex(const std::string& text, std::vector<Record>& records) {
  size_t pos = 0;
  size_t lineNumber = 0;
  bool sawEnd = false;
  // Each pass takes one line up to its '\n'. A last line without one fails rather than being
  // dropped.
  while (pos < text.size()) {
    ++lineNumber;
    size_t newline = text.find('\n', pos);
    if (newline == std::string::npos)
      return ::testing::AssertionFailure() << "line " << lineNumber << " has no line end";
    std::string line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (sawEnd) return ::testing::AssertionFailure() << "text after the end-of-file record";
    // 11 characters is the shortest record: the colon, then count, two address bytes, type and
    // checksum as 10 digits. An odd length means the digits after the colon form whole byte pairs.
    if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0)
      return ::testing::AssertionFailure() << "malformed line " << lineNumber << ": " << line;
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i < line.size(); i += 2) {
      int high = hexDigit(line[i]), low = hexDigit(line[i + 1]);
      if (high < 0 || low < 0)
        return ::testing::AssertionFailure() << "bad digit on line " << lineNumber;
      bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    // The count byte covers only the data. The count, the two address bytes, the type and the
    // checksum make up the other 5. bytes[0] exists because the length check guarantees at least 5
    // bytes.
    if (bytes.size() != bytes[0] + 5u)
      return ::testing::AssertionFailure() << "length mismatch on line " << lineNumber;
    // All bytes of the record, the checksum included, must add up to 0 modulo 256, as the Intel
    // HEX checksum requires.
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) return ::testing::AssertionFailure() << "bad checksum on line " << lineNumber;
    Record r{bytes[3], unsigned(bytes[1] << 8 | bytes[2]),
             std::vector<uint8_t>(bytes.begin() + 4, bytes.end() - 1)};
    // A later record would reset the flag, but any line after an end record has already failed
    // above. So the end record has to be the last one.
    sawEnd = r.type == 0x01;
    records.push_back(std::move(r));
  }
  if (!sawEnd) return ::testing::AssertionFailure() << "no end-of-file record";
  return ::testing::AssertionSuccess();
}

TEST(ReceiverHex, SampleImageIsValidIntelHexInsideTheWindow) {
  const std::string hex = sample_firmware::makeReceiverHex();
  std::vector<Record> records;
  ASSERT_TRUE(parseHex(hex, records));
  // One extended-address record, 1,919 data lines, a start-address record and the end record.
  // 1,919 * 16 = 30,704 bytes, the same as 0x7FF0 - 0x0800.
  ASSERT_EQ(records.size(), 1 + 1919 + 1 + 1u);

  EXPECT_EQ(records.front().type, 0x04u);
  EXPECT_EQ(records.front().data, (std::vector<uint8_t>{0, 0}));
  const Record& start = records[records.size() - 2];
  EXPECT_EQ(start.type, 0x05u);
  // Start address 0x00000800, high byte first.
  EXPECT_EQ(start.data, (std::vector<uint8_t>{0, 0, 0x08, 0x00}));
  EXPECT_EQ(records.back().type, 0x01u);
  EXPECT_TRUE(records.back().data.empty());

  // Data: consecutive 16-byte lines covering exactly the window, as the bootloader's
  // eight-line RAM buffer expects.
  std::vector<uint8_t> flash;
  unsigned expectedAddress = kReceiverWindow.start;
  // Data records sit between the first record and the last two. Each one must start exactly 16
  // bytes after the previous one.
  for (size_t i = 1; i + 2 < records.size(); ++i) {
    const Record& r = records[i];
    ASSERT_EQ(r.type, 0x00u) << i;
    ASSERT_EQ(r.data.size(), 16u) << i;
    ASSERT_EQ(r.address, expectedAddress) << i;
    ASSERT_GE(r.address, kReceiverWindow.start);
    ASSERT_LE(r.address + r.data.size() - 1, kReceiverWindow.end);
    flash.insert(flash.end(), r.data.begin(), r.data.end());
    expectedAddress += 16;
  }
  // Ending at end + 1 shows the lines reached the window's last byte without a gap.
  EXPECT_EQ(expectedAddress, kReceiverWindow.end + 1u);
  EXPECT_EQ(flash, sample_firmware::makeReceiverFlash());
  // A data line is 44 characters with its '\n': colon, 8 header digits, 32 data digits and 2
  // checksum digits. 1,919 * 44 = 84,436, and the 04, 05 and 01 records add 16, 20 and 12
  // characters, giving 84,484.
  EXPECT_EQ(hex.size(), 84'484u);

  // The non-data records carry address 0, below the window, so an address-window filter
  // leaves only the data lines.
  EXPECT_LT(0u, kReceiverWindow.start);
  // A start on a 128-byte boundary means the window splits into whole groups of eight 16-byte
  // lines.
  EXPECT_EQ(kReceiverWindow.start % 128, 0);
}

TEST(ReceiverHex, TrailerCarriesTheVersionAndACrcOfTheWindow) {
  const std::vector<uint8_t> flash = sample_firmware::makeReceiverFlash();
  // 30,704 bytes; the last 16 are the trailer.
  ASSERT_EQ(flash.size(), 0x7FF0u - 0x0800u);
  const uint8_t* trailer = flash.data() + flash.size() - 16;
  // The trailer holds three tag letters, the version as 0x39 and 0x02 with the build in two
  // big-endian bytes, and then five zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(trailer, trailer + 12),
            (std::vector<uint8_t>{'R', 'Q', 'R', 0x39, 0x02, 0x00, 0x34, 0, 0, 0, 0, 0}));
  // The CRC covers the whole flash image except its own last four bytes, where it is stored
  // big-endian.
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, Z_NULL, 0), flash.data(), static_cast<uInt>(flash.size() - 4)));
  EXPECT_EQ(trailer[12] << 24 | trailer[13] << 16 | trailer[14] << 8 | trailer[15],
            static_cast<int>(crc));

  auto version = sample_firmware::receiverVersionOf(flash);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, (sample_firmware::ReceiverVersion{0x39, 0x02, 0x0034}));

  // Anything changed, lost or left erased fails the check.
  for (size_t offset : {size_t{0}, flash.size() / 2, flash.size() - 16, flash.size() - 1}) {
    SCOPED_TRACE(offset);
    auto flipped = flash;
    flipped[offset] ^= 0x80;
    EXPECT_FALSE(sample_firmware::receiverVersionOf(flipped).has_value());
  }
  auto erasedGroup = flash;
  // Bytes 128 to 255 are one group of eight lines, set to 0xFF as if never written.
  std::fill(erasedGroup.begin() + 128, erasedGroup.begin() + 256, 0xFF);
  EXPECT_FALSE(sample_firmware::receiverVersionOf(erasedGroup).has_value());
  // 15 bytes is shorter than a 16-byte trailer.
  EXPECT_FALSE(sample_firmware::receiverVersionOf(std::vector<uint8_t>(15, 0)).has_value());
}

TEST(ReceiverHex, OptionsGiveOtherVersionsBadCrcsAndWindows) {
  ReceiverImageOptions older;
  older.version = {0x39, 0x02, 0x0033};
  EXPECT_EQ(sample_firmware::receiverVersionOf(sample_firmware::makeReceiverFlash(older)),
            older.version);

  ReceiverImageOptions bad;
  bad.corruptCrc = true;
  EXPECT_FALSE(
      sample_firmware::receiverVersionOf(sample_firmware::makeReceiverFlash(bad)).has_value());

  // Built whole: assigning lineEnd afterwards draws a false -Wmaybe-uninitialized from g++ 12.
  ReceiverImageOptions small{
      .version = {}, .start = 0x1000, .end = 0x10FF, .corruptCrc = false, .lineEnd = "\r\n"};
  std::string hex = sample_firmware::makeReceiverHex(small);
  std::string unixHex;
  for (char c : hex)
    if (c != '\r') unixHex += c;
  // The 16 data lines and the 3 other records each end in CRLF, so dropping the '\r' characters
  // removes 19 of them.
  EXPECT_EQ(hex.size(), unixHex.size() + 16 + 3);
  std::vector<Record> records;
  ASSERT_TRUE(parseHex(unixHex, records));
  ASSERT_EQ(records.size(), 16 + 3u);
  EXPECT_EQ(records[1].address, 0x1000u);
  // Record 16 is the last data line: 0x1000 + 15 * 16 = 0x10F0.
  EXPECT_EQ(records[16].address, 0x10F0u);

  ReceiverImageOptions ragged;
  // An end that leaves the window short of a whole 16-byte line makes makeReceiverHex return an
  // empty string.
  ragged.end = 0x0808;  // not whole lines
  EXPECT_TRUE(sample_firmware::makeReceiverHex(ragged).empty());
  ReceiverImageOptions inverted;
  inverted.start = 0x2000;
  inverted.end = 0x1FFF;
  // An end below the start gives an empty flash image.
  EXPECT_TRUE(sample_firmware::makeReceiverFlash(inverted).empty());
}

}  // namespace
