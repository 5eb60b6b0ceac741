// The packaging tool enciphers metafiles with the keys the engine reads them with.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine/firmware_repository.h"
#include "package_fixture.h"
#include "platform/registry.h"
#include "tests/support/run_program.h"
#include "tools/firmware/sample_firmware.h"

namespace {

using package_test::TempFolder;

const char kIni[] =
    "[FirmwareData]\nFWNumber=39\nFWRelease=02\nFWBuild=0034\nHWRev=0\n"
    "Location=RQR_39_02_0034.hex\nDstFamily=RQR\n";

// Runs the tool with these arguments; its exit code.
int packageTool(const std::vector<std::string>& arguments) {
  return arvex_test::runProgram(PACKAGE_METAFILE, arguments).exitCode;
}

// A path as the tool takes it on its command line.
std::string arg(const std::filesystem::path& path) {
  return arvex_test::textOf(path);
}

// The package the folder offers a receiver at 39.01.0020; the keys from the settings unless
// given.
std::optional<engine::FirmwarePackage> findFor(
    const std::string& folder, std::optional<engine::MetafileKeys> keys = std::nullopt) {
  engine::DeviceFirmware device;
  device.version.prefix = "RQR";
  device.version.number = 0x39;
  device.version.release = 0x01;
  device.version.build = 0x0020;
  return engine::FSRepository(folder, keys)
      .findPackage(device, engine::PackageSelection::NewestNewer);
}

TEST(PackageTool, EnciphersWithTheEngineSettings) {
  TempFolder work("package-work");
  TempFolder firmware("package-firmware");
  work.write("plain.ini", std::string(kIni));
  firmware.write("RQR_39_02_0034.hex", sample_firmware::makeReceiverHex());
  const auto target = firmware.path() / "RQR_39_02_0034.ini";

  ASSERT_EQ(packageTool({arg(work.path() / "plain.ini"), arg(target)}), 0);
  auto package = findFor(firmware.str());
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->name(), "RQR_039_002_00034");

  // The tool reads the text back, and refuses what is not enciphered with these keys.
  ASSERT_EQ(packageTool({"--decipher", arg(target), arg(work.path() / "back.ini")}), 0);
  std::ifstream back(work.path() / "back.ini", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), kIni);
  EXPECT_EQ(packageTool({"--decipher", arg(work.path() / "plain.ini"), arg(work.path() / "x.ini")}),
            1);

  // A machine with a pass phrase of its own: the tool and the engine both take it.
  package_test::EngineSettings settings;
  const platform::registry::Key& key = settings.key();
  ASSERT_EQ(key.writeString(engine::kPassPhraseValue, "this machine's own phrase"), 0);
  EXPECT_FALSE(findFor(firmware.str()).has_value());  // enciphered with the defaults
  ASSERT_EQ(packageTool({arg(work.path() / "plain.ini"), arg(target)}), 0);
  EXPECT_TRUE(findFor(firmware.str()).has_value());
  EXPECT_FALSE(findFor(firmware.str(), engine::MetafileKeys::defaults()).has_value());
}

TEST(PackageTool, UsageErrors) {
  EXPECT_EQ(packageTool({}), 2);
  EXPECT_EQ(packageTool({"--bogus", "a", "b"}), 2);
  EXPECT_EQ(packageTool({"only-one"}), 2);
  EXPECT_EQ(packageTool({"/nonexistent/in.ini", "/tmp/out.ini"}), 1);
  EXPECT_EQ(packageTool({"--help"}), 0);
}

}  // namespace
