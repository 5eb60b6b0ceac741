/*
 * Checks the mouse container images from sample_firmware against a parser written here, which
 * reads the header fields straight from the bytes and recomputes the CRC with zlib. Tests cover
 * the two sample containers' size, tag, block count and version, and show that the stored CRC
 * catches a change to any data byte. Others cover what each option does and that version texts
 * parse and format back to the same text.
 */
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/firmware/sample_firmware.h"

namespace {

using sample_firmware::MouseContainerOptions;

// Reads a container the way the simulated mouse does, independently of the generator.
struct Parsed {
  std::string tag;
  unsigned dataBlocks;
  uint32_t storedCrc;
  uint32_t dataCrc;
  std::vector<uint8_t> version;
};

// Layout as read here: bytes 2 to 9 are the tag, 10 and 11 the data block count, 12 to 15 the CRC,
// both numbers big-endian, then the data from 16 with the version in its first four bytes. The CRC
// is recomputed over dataBlocks * 16 bytes from 16, so bytes beyond the whole blocks are not
// covered. The image needs at least 20 bytes.
Parsed parse(const std::vector<uint8_t>& image) {
  Parsed p;
  p.tag.assign(image.begin() + 2, image.begin() + 10);
  p.dataBlocks = image[10] << 8 | image[11];
  p.storedCrc =
      uint32_t{image[12]} << 24 | uint32_t{image[13]} << 16 | uint32_t{image[14]} << 8 | image[15];
  p.dataCrc = static_cast<uint32_t>(
      crc32(crc32(0, Z_NULL, 0), image.data() + 16, static_cast<uInt>(p.dataBlocks * 16)));
  p.version.assign(image.begin() + 16, image.begin() + 20);
  return p;
}

TEST(MouseContainer, SampleContainersHaveTheDocumentedLayout) {
  struct Case {
    MouseContainerOptions options;
    const char* tag;
    size_t size;
    unsigned blocks;
  };
  // Each size is (blocks + 1) * 16: 6,660 * 16 = 106,560 and 1,109 * 16 = 17,744. The extra block
  // is the header.
  const Case cases[] = {
      {sample_firmware::mainContainerOptions(), "MPM01_D0", 106'560, 6'659},
      {sample_firmware::secondContainerOptions(), "RQI01_D0", 17'744, 1'108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::vector<uint8_t> image = sample_firmware::makeMouseContainer(c.options);
    ASSERT_EQ(image.size(), c.size);
    EXPECT_EQ(image[0], 0x00);
    EXPECT_EQ(image[1], 0x01);
    Parsed p = parse(image);
    EXPECT_EQ(p.tag, c.tag);
    EXPECT_EQ(p.dataBlocks, c.blocks);
    EXPECT_EQ((p.dataBlocks + 1) * 16, image.size());
    EXPECT_EQ(p.storedCrc, p.dataCrc);
    // Version 3.3.21 is stored as decimal digits in hex nibbles: 0x03, 0x03, then 21 as 0x00 0x21.
    EXPECT_EQ(p.version, (std::vector<uint8_t>{0x03, 0x03, 0x00, 0x21}));
    // The same options give the same bytes, so builds are reproducible.
    EXPECT_EQ(image, sample_firmware::makeMouseContainer(c.options));
  }
  // Main and second container are not copies of one another.
  auto main = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
  auto second = sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions());
  // Bytes 20 to 399 lie past the header and the version, so a difference there shows the data
  // itself differs.
  EXPECT_NE(std::vector<uint8_t>(main.begin() + 20, main.begin() + 400),
            std::vector<uint8_t>(second.begin() + 20, second.begin() + 400));
}

TEST(MouseContainer, AnyChangedDataByteBreaksTheCrc) {
  const auto image = sample_firmware::makeMouseContainer({});
  // Offsets 16 and 19 fall inside the version, which the CRC covers as well. The last byte tests
  // the end of the data.
  for (size_t offset : {size_t{16}, size_t{19}, size_t{20}, image.size() / 2, image.size() - 1}) {
    SCOPED_TRACE(offset);
    auto flipped = image;
    // Flipping the low bit is a one-bit change, the smallest possible.
    flipped[offset] ^= 0x01;
    Parsed p = parse(flipped);
    EXPECT_NE(p.storedCrc, p.dataCrc);
  }
}

TEST(MouseContainer, OptionsGiveOtherVersionsTagsAndBrokenImages) {
  MouseContainerOptions older;
  older.version = *sample_firmware::parseMouseVersion("3.2.19");
  Parsed p = parse(sample_firmware::makeMouseContainer(older));
  EXPECT_EQ(p.version, (std::vector<uint8_t>{0x03, 0x02, 0x00, 0x19}));
  EXPECT_EQ(p.storedCrc, p.dataCrc);

  MouseContainerOptions bigBuild;
  // Each decimal field goes into hex nibbles: 12 becomes 0x12, 34 becomes 0x34, and 5678 becomes
  // 0x56 0x78.
  bigBuild.version = {12, 34, 5678};
  EXPECT_EQ(parse(sample_firmware::makeMouseContainer(bigBuild)).version,
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));

  MouseContainerOptions badCrc;
  badCrc.corruptCrc = true;
  p = parse(sample_firmware::makeMouseContainer(badCrc));
  EXPECT_NE(p.storedCrc, p.dataCrc);

  MouseContainerOptions shortTag;
  shortTag.tag = "XYZ";
  // 64 bytes is one header block plus three data blocks. A three-letter tag is padded with spaces
  // to eight characters.
  shortTag.size = 64;
  auto image = sample_firmware::makeMouseContainer(shortTag);
  ASSERT_EQ(image.size(), 64u);
  p = parse(image);
  EXPECT_EQ(p.tag, "XYZ     ");
  EXPECT_EQ(p.dataBlocks, 3u);
  EXPECT_EQ(p.storedCrc, p.dataCrc);

  // A size that is not whole blocks: D counts the whole data blocks only.
  MouseContainerOptions ragged;
  // 17 bytes is the header plus one stray byte, so the count is 0. The image is not passed to
  // parse because it is shorter than the 20 bytes parse reads.
  ragged.size = 17;
  image = sample_firmware::makeMouseContainer(ragged);
  ASSERT_EQ(image.size(), 17u);
  EXPECT_EQ(image[10] << 8 | image[11], 0);
  // Even a size smaller than the header is honoured exactly.
  ragged.size = 5;
  EXPECT_EQ(sample_firmware::makeMouseContainer(ragged).size(), 5u);
}

TEST(MouseContainer, ParsesAndFormatsVersionTexts) {
  struct Case {
    const char* text;
    bool valid;
    sample_firmware::MouseVersion version;
  };
  const Case cases[] = {
      {"3.3.21", true, {3, 3, 21}}, {"3.2.19", true, {3, 2, 19}},
      {"0.0.0", true, {0, 0, 0}},   {"99.99.9999", true, {99, 99, 9999}},
      {"100.0.0", false, {}},       {"3.3.10000", false, {}},
      {"3.3", false, {}},           {"3..21", false, {}},
      {"3.3.21.1", false, {}},      {"a.b.c", false, {}},
      {"-1.3.21", false, {}},       {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sample_firmware::parseMouseVersion(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*parsed, c.version);
      // Formatting the parsed value must give back the exact text, so the valid cases avoid
      // leading zeros.
      EXPECT_EQ(sample_firmware::formatMouseVersion(*parsed), c.text);
    }
  }
}

}  // namespace
