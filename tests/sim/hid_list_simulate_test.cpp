// arvex-hid-list --simulate: the simulated devices' collections with their capabilities.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the lister with `arguments`; its standard output and exit status.
std::pair<std::string, int> list(const std::string& arguments) {
  std::string command = std::string(ARVEX_HID_LIST_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(HidListSimulate, ShowsTheMouseAndTheReceiverWithTheirCaps) {
  auto [out, status] = list("--simulate");
  EXPECT_EQ(status, 0);
  for (const char* line :
       {"1209:a7e0  usage ff00:0002  ids 0x11  in 20 out 20",
        "1209:a7e8  usage ff00:0001  ids 0x10  in 7 out 7 feature 0  \"Arvex Tessaro Receiver\"\n"
        "    caps: input 1 button (0x10); output 1 value (0x10); feature none",
        "1209:a7e8  usage ff00:0002  ids 0x11  in 20 out 20 feature 0  \"Arvex Tessaro Receiver\"\n"
        "    caps: input 1 button (0x11); output 1 value (0x11); feature none"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
}

TEST(HidListSimulate, TakesTheReceiversKnobs) {
  auto [out, status] = list("--simulate=bootloader");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("1209:a7ef  usage ffb0:0001  ids 0x00  in 33 out 33"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("a7e8"), std::string::npos) << out;

  std::tie(out, status) = list("--simulate=no-such-knob");
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("unknown receiver knob \"no-such-knob\""), std::string::npos) << out;
}

}  // namespace
