// arvex-hid-list --simulate: the simulated devices' collections with their capabilities.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/run_program.h"

namespace {

// Runs the lister with `argument`; its output and exit code.
std::pair<std::string, int> list(const std::string& argument) {
  // Runs the binary with exactly one argument and keeps only its combined output and exit code.
  const auto run = arvex_test::runProgram(ARVEX_HID_LIST_BINARY, {argument});
  return {run.output, run.exitCode};
}

TEST(HidListSimulate, ShowsTheMouseAndTheReceiverWithTheirCaps) {
  auto [out, status] = list("--simulate");
  EXPECT_EQ(status, 0);
  // Each entry is looked for as a substring anywhere in the output, so the order of collections is
  // not checked. The two-line entries also require the caps line to follow its header line
  // directly after a newline.
  for (const char* line :
       {"1209:a7e0  usage ff00:0002  ids 0x11  in 20 out 20",
        "1209:a7e8  usage ff00:0001  ids 0x10  in 7 out 7 feature 0  \"Arvex Tessaro Receiver\"\n"
        "    caps: input 1 button (0x10); output 1 value (0x10); feature none",
        "1209:a7e8  usage ff00:0002  ids 0x11  in 20 out 20 feature 0  \"Arvex Tessaro Receiver\"\n"
        "    caps: input 1 button (0x11); output 1 value (0x11); feature none"}) {
    // On a miss, the full output is printed after the missing line to show what the lister wrote
    // instead.
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
}

TEST(HidListSimulate, TakesTheReceiversKnobs) {
  auto [out, status] = list("--simulate=bootloader");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("1209:a7ef  usage ffb0:0001  ids 0x00  in 33 out 33"), std::string::npos)
      << out;
  // With the bootloader knob, the normal receiver product id must not appear anywhere in the
  // output.
  EXPECT_EQ(out.find("a7e8"), std::string::npos) << out;

  // std::tie assigns into the variables bound above instead of declaring new ones.
  std::tie(out, status) = list("--simulate=no-such-knob");
  // An unknown knob must give exit status 2 and an error that quotes the knob.
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("unknown receiver knob \"no-such-knob\""), std::string::npos) << out;
}

}  // namespace
