/*
 * Tests the Linux report descriptor parser, whose Caps fields follow the Windows HIDP_CAPS
 * structure. Each top-level collection's usage, report lengths, report ids, capability lists, link
 * nodes and data indices are compared with worked expectations. Descriptors shared with other
 * tests come from tests/linux/descriptors.h, and the rest are written inline as item bytes.
 * Further tests feed truncated, random and deliberately extreme input to show that parsing
 * finishes and its results stay bounded. Report lengths are capped at kMaxReportLength.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/src/linux/hid_linux_descriptor.h"
#include "tests/linux/descriptors.h"

namespace platform::hid::linux_hid {
namespace {

using arvex_test::kBootloader;
using arvex_test::kBootMouse;
using arvex_test::kMouseVendor;
using arvex_test::kNoReportIds;
using arvex_test::kPageFF43;
using arvex_test::kTwoOutputReports;

// The expected values for one top-level collection. An id list of {0} is what a descriptor without
// report ids produces.
struct Expected {
  uint16_t usagePage, usage;
  uint16_t in, out, feature;
  std::vector<uint8_t> inIds, outIds;
  size_t inCaps, outCaps;
};

struct Row {
  const char* name;
  const std::vector<uint8_t>* descriptor;
  bool usesIds;
  std::vector<Expected> collections;
};

TEST(HidDescriptor, TableOfDescriptorsGivesCollectionsLengthsAndIds) {
  const Row rows[] = {
      {"mouse vendor pair",
       &kMouseVendor,
       true,
       {{0xFF00, 1, 7, 7, 0, {0x10}, {0x10}, 1, 1}, {0xFF00, 2, 20, 20, 0, {0x11}, {0x11}, 1, 1}}},
      {"page FF43", &kPageFF43, true, {{0xFF43, 0x0302, 20, 20, 0, {0x11}, {0x11}, 1, 1}}},
      {"no report ids", &kNoReportIds, false, {{0xFF00, 1, 64, 64, 0, {0}, {0}, 1, 1}}},
      {"two output reports",
       &kTwoOutputReports,
       true,
       {{0xFF00, 1, 7, 20, 0, {0x10}, {0x10, 0x11}, 1, 2}}},
      {"bootloader", &kBootloader, false, {{0xFFB0, 1, 33, 33, 0, {0}, {0}, 1, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ParsedDescriptor parsed = parseReportDescriptor(*row.descriptor);
    EXPECT_EQ(parsed.usesReportIds, row.usesIds);
    ASSERT_EQ(parsed.collections.size(), row.collections.size());
    for (size_t i = 0; i < row.collections.size(); ++i) {
      const Caps& c = parsed.collections[i];
      const Expected& e = row.collections[i];
      EXPECT_EQ(c.usagePage, e.usagePage);
      EXPECT_EQ(c.usage, e.usage);
      EXPECT_EQ(c.inputReportByteLength, e.in);
      EXPECT_EQ(c.outputReportByteLength, e.out);
      EXPECT_EQ(c.featureReportByteLength, e.feature);
      EXPECT_EQ(c.inputReportIds(), e.inIds);
      EXPECT_EQ(c.outputReportIds(), e.outIds);
      // Value caps and button caps are counted together, because the expectations do not say which
      // kind each field becomes.
      EXPECT_EQ(c.inputValueCaps.size() + c.inputButtonCaps.size(), e.inCaps);
      EXPECT_EQ(c.outputValueCaps.size() + c.outputButtonCaps.size(), e.outCaps);
      // Each of these descriptors nests no collection inside its top-level one, so each has a
      // single link node.
      EXPECT_EQ(c.numberLinkCollectionNodes, 1);
    }
  }
}

TEST(HidDescriptor, ButtonsValuesPaddingAndNestedCollectionsCountLikeWindows) {
  ParsedDescriptor parsed = parseReportDescriptor(kBootMouse);
  ASSERT_EQ(parsed.collections.size(), 1u);
  const Caps& c = parsed.collections[0];
  EXPECT_EQ(c.usagePage, 1);
  EXPECT_EQ(c.usage, 2);
  // Two link nodes: the top-level collection and one nested inside it.
  EXPECT_EQ(c.numberLinkCollectionNodes, 2);
  EXPECT_EQ(c.inputReportByteLength, 4);  // 3 + 5 + 16 bits, and the id byte
  ASSERT_EQ(c.inputButtonCaps.size(), 1u);
  EXPECT_TRUE(c.inputButtonCaps[0].isRange);
  EXPECT_EQ(c.inputButtonCaps[0].usagePage, 9);
  EXPECT_EQ(c.inputButtonCaps[0].usage, 1);
  EXPECT_EQ(c.inputButtonCaps[0].usageMax, 3);
  ASSERT_EQ(c.inputValueCaps.size(), 2u);  // X and Y one by one; the padding has none
  EXPECT_EQ(c.inputValueCaps[0].usage, 0x30);
  EXPECT_EQ(c.inputValueCaps[1].usage, 0x31);
  EXPECT_EQ(c.inputValueCaps[1].reportCount, 1);
  EXPECT_EQ(c.inputValueCaps[0].logicalMin, -127);
  EXPECT_EQ(c.inputValueCaps[0].logicalMax, 127);
  // 3 button indices plus X and Y make 5. The padding takes no index.
  EXPECT_EQ(c.numberInputDataIndices, 5);
  EXPECT_EQ(c.outputReportByteLength, 0);
}

TEST(HidDescriptor, LongItemsPushPopAndFourByteUsagesAreHonoured) {
  // 0xFE starts a long item: data size 0x02, tag 0x10, then the two data bytes.
  const std::vector<uint8_t> d = {
      0xFE, 0x02, 0x10, 0xAA, 0xBB,              // a long item, skipped
      0x0B, 0x01, 0x00, 0x00, 0xFF,              // usage 0xFF00:0001 in four bytes
      0xA1, 0x01, 0x85, 0x05, 0x75, 0x08,        // collection, id 5, size 8
      0xA4, 0x95, 0x03, 0x09, 0x01, 0x81, 0x02,  // push, 3 bytes in
      0xB4, 0x95, 0x01, 0x09, 0x01, 0x91, 0x02,  // pop (count back to 0), count 1 out
      0xC0};
  ParsedDescriptor parsed = parseReportDescriptor(d);
  ASSERT_EQ(parsed.collections.size(), 1u);
  EXPECT_EQ(parsed.collections[0].usagePage, 0xFF00);
  EXPECT_EQ(parsed.collections[0].usage, 1);
  // Input is 3 bytes plus the id byte, 4. Output is 1 byte plus the id, 2. So the pop brought back
  // size 8 and id 5, while count 1 was set after it.
  EXPECT_EQ(parsed.collections[0].inputReportByteLength, 4);
  EXPECT_EQ(parsed.collections[0].outputReportByteLength, 2);
}

TEST(HidDescriptor, AnyByteStringParsesWithoutFault) {
  // Every cut of every known descriptor, then random and hostile byte strings.
  for (const auto* d :
       {&kMouseVendor, &kPageFF43, &kNoReportIds, &kTwoOutputReports, &kBootloader, &kBootMouse}) {
    // n runs from 0 to the full length, so every prefix is parsed, the empty one included.
    for (size_t n = 0; n <= d->size(); ++n) {
      ParsedDescriptor p = parseReportDescriptor(d->data(), n);
      for (const auto& c : p.collections) EXPECT_LE(c.inputReportByteLength, 0xFFFF);
    }
  }
  // A null pointer with a nonzero length gives no collections.
  EXPECT_TRUE(parseReportDescriptor(nullptr, 10).collections.empty());

  // A fixed seed makes the random descriptors the same on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes(rng() % 300);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    parseReportDescriptor(bytes);
  }
  // Deep nesting, endless pushes and huge counts stay bounded.
  std::vector<uint8_t> hostile;
  // 5,000 collections nested inside one another: A1 01 opens each one and A4 pushes the globals
  // after it.
  for (int i = 0; i < 5000; ++i) hostile.insert(hostile.end(), {0xA1, 0x01, 0xA4});
  // 0x77 and 0x97 are four-byte report size and report count items, both set to 0xFFFFFFFF.
  hostile.insert(hostile.end(), {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF});
  for (int i = 0; i < 5000; ++i)
    hostile.insert(hostile.end(), {0x19, 0x00, 0x2A, 0xFF, 0xFF, 0x81, 0x00});
  ParsedDescriptor p = parseReportDescriptor(hostile);
  // The nesting still yields one top-level collection. Its input length is clamped, and its button
  // caps stay at or below 4,096.
  ASSERT_EQ(p.collections.size(), 1u);
  EXPECT_EQ(p.collections[0].inputReportByteLength, kMaxReportLength);
  EXPECT_LE(p.collections[0].inputButtonCaps.size(), 4096u);
}

TEST(HidDescriptor, UsageRangesRunForwardWithinOnePage) {
  struct RangeRow {
    const char* name;
    std::vector<uint8_t> minMax;  // the usage minimum and maximum items
    uint16_t page, usage, usageMax;
    bool isRange;
    uint16_t indices;
  };
  const RangeRow rows[] = {
      // Checked on the 32-bit values this runs forward (page 8 to page 9), but its 16-bit
      // ends run backwards: 0xFA01 down to 8.
      {"across pages",
       {0x1B, 0x01, 0xFA, 0x08, 0x00, 0x2B, 0x08, 0x00, 0x09, 0x00},
       8,
       0xFA01,
       0xFA01,
       false,
       1},
      {"backwards", {0x19, 0x05, 0x29, 0x02}, 9, 5, 5, false, 1},
      {"forward", {0x19, 0x02, 0x29, 0x05}, 9, 2, 5, true, 4},
      // A minimum with its page and a maximum on the current page: the same page.
      {"explicit and current page", {0x1B, 0x01, 0x00, 0x09, 0x00, 0x29, 0x03}, 9, 1, 3, true, 3},
  };
  // A range that crosses pages or runs backwards is not kept as a range: the cap holds the minimum
  // alone and takes one index. A forward range gives max - min + 1 indices, for example 5 - 2 + 1
  // = 4.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Generic desktop page, mouse usage and an application collection, then the button page (05
    // 09) as the current page for each row's items.
    std::vector<uint8_t> d = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09};
    d.insert(d.end(), row.minMax.begin(), row.minMax.end());
    d.insert(d.end(), {0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0xC0});  // one 1-bit field
    ParsedDescriptor parsed = parseReportDescriptor(d);
    ASSERT_EQ(parsed.collections.size(), 1u);
    const Caps& c = parsed.collections[0];
    ASSERT_EQ(c.inputButtonCaps.size(), 1u);
    EXPECT_EQ(c.inputButtonCaps[0].usagePage, row.page);
    EXPECT_EQ(c.inputButtonCaps[0].usage, row.usage);
    EXPECT_EQ(c.inputButtonCaps[0].usageMax, row.usageMax);
    EXPECT_EQ(c.inputButtonCaps[0].isRange, row.isRange);
    EXPECT_EQ(c.numberInputDataIndices, row.indices);
  }
}

TEST(HidDescriptor, NoReportIsLongerThanAHidrawNodeDelivers) {
  // 8-bit fields, 5000 of them (0x1388) each way: declared, but no node can deliver it.
  const std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,
                                  0x96, 0x88, 0x13, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01,
                                  0x91, 0x02, 0x09, 0x01, 0xB1, 0x02, 0xC0};
  ParsedDescriptor parsed = parseReportDescriptor(d);
  ASSERT_EQ(parsed.collections.size(), 1u);
  EXPECT_EQ(parsed.collections[0].inputReportByteLength, kMaxReportLength);
  EXPECT_EQ(parsed.collections[0].outputReportByteLength, kMaxReportLength);
  EXPECT_EQ(parsed.collections[0].featureReportByteLength, kMaxReportLength);
  EXPECT_EQ(kMaxReportLength, 4097);
}

}  // namespace
}  // namespace platform::hid::linux_hid
