/*
 * Checks the embedded resource table through platform::resources::find, which looks up a resource
 * by type string and numeric id and returns an optional span of its bytes. Each span found is
 * copied into a vector and compared with the file on disk it should match, and the lookup rules
 * are pinned down: exact type and id, and an empty resource that still counts as found.
 */
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/resources.h"
#include "tools/firmware/sample_firmware.h"

namespace {

// A file that cannot be opened yields an empty vector, so callers check for emptiness before
// comparing, or two missing sides would compare equal.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> bytesOf(std::span<const uint8_t> span) {
  return {span.begin(), span.end()};
}

TEST(ResourcesEmbed, FindsTheEmbeddedBytes) {
  auto sample = platform::resources::find("TESTDATA", 7);
  ASSERT_TRUE(sample.has_value());
  std::vector<uint8_t> expected = readFile(FIXTURE_DIR "/sample.bin");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(bytesOf(*sample), expected);

  // Id 8 exists but holds no bytes: found and empty, unlike an absent id, which gives no value.
  auto empty = platform::resources::find("TESTDATA", 8);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Type matching is case-sensitive and exact, with no prefix match and no trimming.
TEST(ResourcesEmbed, TypeAndIdMustMatchExactly) {
  EXPECT_FALSE(platform::resources::find("TESTDATA", 9).has_value());
  EXPECT_FALSE(platform::resources::find("testdata", 7).has_value());
  EXPECT_FALSE(platform::resources::find("TESTDAT", 7).has_value());
  EXPECT_FALSE(platform::resources::find("TESTDATA ", 7).has_value());
  EXPECT_FALSE(platform::resources::find("", 7).has_value());
  // Same id, other type: a different resource.
  auto other = platform::resources::find("FIRMWARE", 7);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(bytesOf(*other), bytesOf(*platform::resources::find("TESTDATA", 7)));
}

TEST(ResourcesEmbed, FirmwareImagesAreTheSampleImages) {
  struct Case {
    int id;
    const char* file;
    size_t size;
  };
  const Case cases[] = {
      {2000, "MPM01_D0.dfu", sample_firmware::kMainContainerSize},
      {2001, "RQI01_D0.dfu", sample_firmware::kSecondContainerSize},
      {2002, "receiver.hex", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto image = platform::resources::find("FIRMWARE", c.id);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(bytesOf(*image), readFile(std::string(SAMPLE_FIRMWARE_DIR "/") + c.file));
    // A size of zero in a case means no fixed size is checked; that image is only compared by
    // content.
    if (c.size != 0) {
      EXPECT_EQ(image->size(), c.size);
    }
  }
  // The text image is also compared with what the generator produces, so the embedded file and the
  // generator must agree.
  auto hex = *platform::resources::find("FIRMWARE", 2002);
  EXPECT_EQ(std::string(hex.begin(), hex.end()), sample_firmware::makeReceiverHex());
  EXPECT_FALSE(platform::resources::find("FIRMWARE", 2003).has_value());
}

}  // namespace
