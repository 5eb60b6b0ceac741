// arvex-device-info against the simulated mouse: every feature by name and version, and the
// settings --details reads through the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

// Standard output and error, and the exit code, of the tool with these arguments.
std::pair<std::string, int> RunTool(const std::vector<std::string>& args) {
  const char* tool = std::getenv("ARVEX_DEVICE_INFO");
  if (tool == nullptr) return {"ARVEX_DEVICE_INFO is not set", -1};
  const auto run = arvex_test::runProgram(tool, args);
  return {run.output, run.exitCode};
}

TEST(DeviceInfo, ListsTheSimulatedMouseFeaturesByNameAndVersion) {
  const auto [out, code] = RunTool({"--simulate", "--details"});
  ASSERT_EQ(code, 0) << out;
  for (const char* line : {
           "Arvex Tessaro  product 0xa7e0  firmware 3.2.19",
           "      2  0x0003         2         FirmwareInfo",
           "      7  0x8100         0         OnboardProfiles",
           "     11  0x1B04         5         SpecialKeys",
           "     12  0x1E00         0  H      EnableHiddenFeatures",
           "     19  0x8070         1         ColorLEDEffects",
           "  friendly name \"Sam's Tessaro\" (default \"Arvex Tessaro\")",
           "  sensor 0: 800 dpi (200-12000, step 50)",
           "  reports every 1 ms",
           "  lighting zone 1 at location 0x0002: 1 effect\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(DeviceInfo, SaysSoWhenNothingIsFoundAndRefusesUnknownOptions) {
  // The sandbox has no hidraw nodes the tool may open.
  const auto [none, code] = RunTool({"--wait", "0.2"});
  EXPECT_EQ(code, 1) << none;
  EXPECT_NE(none.find("no Arvex device found"), std::string::npos);
  EXPECT_EQ(RunTool({"--wat"}).second, 2);
}

}  // namespace
