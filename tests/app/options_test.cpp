/*
 * Checks ParseCommandLine and ParseLaunchOptions against argument lists, comparing parsed Options
 * field by field. The tables pin down the argument rules. Slash flags must be the whole argument
 * but may be in any letter case. Value options are case-sensitive and found anywhere inside an
 * argument. Later values override earlier ones. ParseLaunchOptions also accepts double-dash
 * options and reports bad ones in its error text.
 */
#include <gtest/gtest.h>

#include "app/options.h"

namespace app {
namespace {

struct Case {
  std::vector<std::string> args;
  Options expected;
};

// Builds an expected Options from the defaults plus one edit. The capture-less lambdas in the
// tables convert to this function pointer.
Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// Compares eight fields, so a field added to Options goes unchecked until it is listed here.
void ExpectSame(const Options& a, const Options& b, const std::string& what) {
  EXPECT_EQ(a.force, b.force) << what;
  EXPECT_EQ(a.skipMouse, b.skipMouse) << what;
  EXPECT_EQ(a.skipDongle, b.skipDongle) << what;
  EXPECT_EQ(a.forceRepairing, b.forceRepairing) << what;
  EXPECT_EQ(a.log, b.log) << what;
  EXPECT_EQ(a.forceDir, b.forceDir) << what;
  EXPECT_EQ(a.failMouse, b.failMouse) << what;
  EXPECT_EQ(a.failDongle, b.failDongle) << what;
}

// Each case is labelled in failures by its first argument.
TEST(OptionsTest, HistoricalArgumentRules) {
  const Case cases[] = {
      // Flags: the whole argument, any letter case.
      {{"/FORCE"}, With([](Options& o) { o.force = true; })},
      {{"/forcerepairing"}, With([](Options& o) { o.forceRepairing = true; })},
      {{"/SkipMouse", "/SKIPDONGLE"}, With([](Options& o) { o.skipMouse = o.skipDongle = true; })},
      {{"/LOG"}, Options()},
      {{"x/FORCE"}, Options()},
      {{"/FORCE2"}, Options()},
      // Value options: case-sensitive, found anywhere.
      {{"/FORCEDIR="}, Options()},
      {{"/FORCEDIR=/tmp/fw"}, With([](Options& o) {
         // A non-empty folder also sets force.
         o.forceDir = "/tmp/fw";
         o.force = true;
       })},
      {{"/forcedir=/tmp/fw"}, Options()},
      {{"/faildongle=3"}, Options()},
      {{"xyz/FAILMOUSE=4"}, With([](Options& o) { o.failMouse = 4; })},
      {{"/FAILDONGLE=2"}, With([](Options& o) { o.failDongle = 2; })},
      {{"/FAILMOUSE="}, Options()},
      // One argument can carry the folder and a failure count.
      {{"/FORCEDIR=d/FAILMOUSE=2"}, With([](Options& o) {
         // The folder value runs to the end of the argument, so it keeps the "/FAILMOUSE=2" text
         // while failMouse is still parsed from it.
         o.forceDir = "d/FAILMOUSE=2";
         o.force = true;
         o.failMouse = 2;
       })},
      // "/FAILMOUSE=" found: "/FAILDONGLE=" in the same argument is not looked at.
      {{"/FAILMOUSE=1/FAILDONGLE=5"}, With([](Options& o) { o.failMouse = 1; })},
      // Later occurrences override earlier ones.
      {{"/FAILMOUSE=1", "/FAILMOUSE=7"}, With([](Options& o) { o.failMouse = 7; })},
      {{"/FORCEDIR=a", "/FORCEDIR=b"}, With([](Options& o) {
         o.forceDir = "b";
         o.force = true;
       })},
      // Not decimal: ignored; a number with trailing junk counts its digits.
      {{"/FAILMOUSE=abc"}, Options()},
      {{"/FAILMOUSE=3", "/FAILMOUSE=x"}, With([](Options& o) { o.failMouse = 3; })},
      {{"/FAILMOUSE=12abc"}, With([](Options& o) { o.failMouse = 12; })},
      {{"/FAILMOUSE=-4"}, Options()},
      {{"/FAILMOUSE=99999999999"}, With([](Options& o) { o.failMouse = 2147483647; })},
      {{"unknown", "/WHATEVER"}, Options()},
  };
  for (const auto& c : cases) {
    Options parsed;
    // Any non-empty list returns true here, even when nothing in it is recognised.
    EXPECT_TRUE(ParseCommandLine(c.args, parsed));
    ExpectSame(parsed, c.expected, c.args.front());
  }
}

TEST(OptionsTest, NoArgumentsKeepDefaults) {
  Options parsed;
  // An empty list returns false and leaves every default, log being true.
  EXPECT_FALSE(ParseCommandLine({}, parsed));
  ExpectSame(parsed, Options(), "defaults");
  EXPECT_TRUE(parsed.log);
}

TEST(OptionsTest, LinuxOptions) {
  Options o;
  LaunchOptions l = ParseLaunchOptions(
      {"--console", "--simulate", "--yes", "--skip-mouse", "--fail-dongle=2", "/FORCE"}, o);
  EXPECT_TRUE(l.error.empty());
  EXPECT_TRUE(l.console && l.simulate && l.yes);
  EXPECT_TRUE(o.skipMouse && o.force);
  EXPECT_EQ(o.failDongle, 2);

  Options d;
  ParseLaunchOptions({"--force-dir=/fw", "--fail-mouse=1", "--force-repairing", "--skip-dongle"},
                     d);
  EXPECT_EQ(d.forceDir, "/fw");
  EXPECT_TRUE(d.force && d.forceRepairing && d.skipDongle);
  EXPECT_EQ(d.failMouse, 1);

  // Each of these four lists alone must produce an error text.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--frobnicate"},
                                              {"--force-dir="},
                                              {"--fail-mouse=x"},
                                              {"--console=1"}}) {
    Options ignored;
    EXPECT_FALSE(ParseLaunchOptions(bad, ignored).error.empty()) << bad.front();
  }
  Options quiet;
  // Unknown single-dash and slash arguments are passed over without an error.
  EXPECT_TRUE(ParseLaunchOptions({"-x", "/NOPE"}, quiet).error.empty());
}

}  // namespace
}  // namespace app
