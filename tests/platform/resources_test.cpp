/*
 * Checks the global resource registry: an entry registered with a type, an id and a byte range is
 * found again only by the same type text and id, a later registration of the same pair replaces
 * the earlier one, and malformed entries are never stored. Each test uses its own type text so
 * that entries left by one test cannot answer another.
 */
#include "platform/resources.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

const uint8_t kFirst[] = {1, 2, 3};
const uint8_t kSecond[] = {9, 8};

TEST(Resources, RegisteredEntriesAreFoundByExactTypeAndId) {
  platform::resources::registerEntry({"UNIT", 1, kFirst, kFirst + sizeof kFirst});
  std::string type = "UNIT";  // a different pointer to equal text must still match
  auto found = platform::resources::find(type, 1);
  ASSERT_TRUE(found.has_value());
  // Comparing pointers shows that find hands back a view over the registered bytes themselves.
  EXPECT_EQ(found->data(), kFirst);
  EXPECT_EQ(found->size(), sizeof kFirst);

  EXPECT_FALSE(platform::resources::find("UNIT", 2).has_value());
  EXPECT_FALSE(platform::resources::find("unit", 1).has_value());
  // A longer type that starts with a registered one does not match, so the lookup does not match
  // on a prefix.
  EXPECT_FALSE(platform::resources::find("UNITS", 1).has_value());
  EXPECT_FALSE(platform::resources::find("NEVER", 0).has_value());
}

TEST(Resources, ALaterRegistrationReplacesTheEarlierOne) {
  platform::resources::registerEntry({"REPLACED", 5, kFirst, kFirst + sizeof kFirst});
  platform::resources::registerEntry({"REPLACED", 5, kSecond, kSecond + sizeof kSecond});
  auto found = platform::resources::find("REPLACED", 5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data(), kSecond);
  EXPECT_EQ(found->size(), sizeof kSecond);
}

TEST(Resources, MalformedEntriesAreIgnored) {
  platform::resources::registerEntry({nullptr, 3, kFirst, kFirst + 1});
  // Here the begin pointer lies after the end pointer.
  platform::resources::registerEntry({"BAD", 3, kFirst + 2, kFirst});
  platform::resources::registerEntry({"BAD", 4, nullptr, nullptr});
  EXPECT_FALSE(platform::resources::find("BAD", 3).has_value());
  EXPECT_FALSE(platform::resources::find("BAD", 4).has_value());
}

}  // namespace
