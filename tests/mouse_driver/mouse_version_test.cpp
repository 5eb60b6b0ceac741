/*
 * Checks that firmware version text parses into the number the update compares against the pairing
 * bound, that malformed text yields no value, and that a mouse counts as current only when both
 * its version and its build reach the target.
 */
#include "app/drivers/mouse_version.h"

#include <gtest/gtest.h>

#include "app/arvex_dfu_dlg.h"

namespace app {
namespace {

TEST(MouseVersionTest, FormattedVersionsAsTheUpdateJudgesThem) {
  struct Case {
    const char* text;
    uint32_t value;
    bool repair;  // below 3.2.20: pair again after the update
  };
  for (const Case& c : {Case{"3.3.21", 0x00030015, false}, Case{"3.3.9921", 0x00030015, false},
                        Case{"3.3.991", 0x000303DF, false}, Case{"3.2.19", 0x00020013, true},
                        Case{"3.2.20", 0x00020014, false}, Case{"3.3.99", 0x00030063, false},
                        Case{"3.x.y", 0, true}}) {
    auto v = ParseMouseVersion(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->value(), c.value) << c.text;
    // From the cases, 3.2.19 gives 0x00020013 and must pair again while 3.2.20 gives 0x00020014
    // and need not, so the bound is above the first and at most the second; "3.x.y" parses to 0
    // and so pairs again.
    EXPECT_EQ(v->value() < kMouseRepairBelow, c.repair) << c.text;
  }
  for (const char* text : {"3", "3.3", "", "33321"}) EXPECT_FALSE(ParseMouseVersion(text)) << text;
}

TEST(MouseVersionTest, CurrentNeedsBothVersionAndSecondEntityBuild) {
  EXPECT_TRUE(MouseFirmwareCurrent(0x00030015, 0x0010));
  EXPECT_FALSE(MouseFirmwareCurrent(0x00030015, 0x0009));
  EXPECT_FALSE(MouseFirmwareCurrent(0x00030014, 0x0021));
}

}  // namespace
}  // namespace app
