/*
 * Runs the sample firmware generator as a separate program, in a fresh temporary folder for each
 * test, and compares what it writes with the images the sample_firmware library builds in the test
 * process. The fixture's run splits an argument string at spaces, appends the folder as the last
 * argument and returns the tool's exit code. read loads a written file's bytes for comparison.
 * Without options the tool writes the default set: two containers, the receiver hex, an older
 * receiver and a repository package. Other tests cover single images shaped by options, exit code
 * 2 with the folder left empty for bad usage, and the largest container a block count allows.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tools/firmware/sample_firmware.h"

namespace {

namespace fs = std::filesystem;

class GeneratorTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder for each test, so the file counts and the emptiness check see only this test's
    // output.
    folder_ = std::make_unique<arvex_test::TempFolder>("arvex-firmware-test-");
    dir_ = arvex_test::pathOf(folder_->path());
  }
  void TearDown() override { folder_.reset(); }

  // The tool with these arguments (split at spaces) and the test's folder last.
  int run(const std::string& arguments) {
    std::vector<std::string> args;
    // Splits at single spaces and skips empty pieces. For "a  b" the pieces are "a" and "b",
    // because the run between the two spaces gives end == start. After the last word find returns
    // npos, min turns it into size, and start becomes size + 1, which ends the loop.
    for (size_t start = 0; start < arguments.size();) {
      const size_t end = std::min(arguments.find(' ', start), arguments.size());
      if (end > start) args.push_back(arguments.substr(start, end - start));
      start = end + 1;
    }
    // The tool is given the folder as its last argument, which is where read looks for the files.
    args.push_back(folder_->path());
    return arvex_test::runProgram(MAKE_SAMPLE_FIRMWARE, args).exitCode;
  }

  std::vector<uint8_t> read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    // If the file is missing, the stream fails, the two iterators compare equal at once, and the
    // result is an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<arvex_test::TempFolder> folder_;
  fs::path dir_;
};

// Turns text into bytes, so written hex and ini files can be compared with byte vectors.
std::vector<uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST_F(GeneratorTool, WithoutOptionsWritesTheSampleImagesAndThePackage) {
  ASSERT_EQ(run(""), 0);
  EXPECT_EQ(read("MPM01_D0.dfu"),
            sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions()));
  EXPECT_EQ(read("RQI01_D0.dfu"),
            sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions()));
  EXPECT_EQ(read("receiver.hex"), bytes(sample_firmware::makeReceiverHex()));
  // The three images alone in the folder, so that /FORCEDIR= can name it.
  int files = 0;
  // Only regular files at the top level are counted. The older-receiver and repository subfolders
  // are directories and are left out.
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3);

  sample_firmware::ReceiverImageOptions older;
  older.version = sample_firmware::kOlderReceiverVersion;
  EXPECT_EQ(read("older-receiver/receiver.hex"), bytes(sample_firmware::makeReceiverHex(older)));
  // The older receiver's folder holds exactly one entry, its hex file.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ / "older-receiver"), fs::directory_iterator()), 1);

  EXPECT_EQ(read("repository/RQR_39_02_0034.hex"), bytes(sample_firmware::makeReceiverHex()));
  EXPECT_EQ(read("repository/RQR_39_02_0034.ini"), bytes("[FirmwareData]\n"
                                                         "FWNumber=39\n"
                                                         "FWRelease=02\n"
                                                         "FWBuild=0034\n"
                                                         "HWRev=0\n"
                                                         "Location=RQR_39_02_0034.hex\n"
                                                         "DstFamily=RQR\n"));
  // The package is the hex image and its ini file, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "repository"), fs::directory_iterator()),
            2);
}

TEST_F(GeneratorTool, WritesAPackageOfAnyVersion) {
  // The build part 1F is taken as hex, {0x39, 0x02, 0x001F}, and the file names write it padded to
  // four digits.
  ASSERT_EQ(run("--receiver-package --receiver-version=39.2.1F"), 0);
  sample_firmware::ReceiverImageOptions options;
  options.version = {0x39, 0x02, 0x001F};
  EXPECT_EQ(read("RQR_39_02_001F.hex"), bytes(sample_firmware::makeReceiverHex(options)));
  const auto raw = read("RQR_39_02_001F.ini");
  const std::string ini(raw.begin(), raw.end());
  EXPECT_NE(ini.find("FWBuild=001F\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Location=RQR_39_02_001F.hex\n"), std::string::npos) << ini;
}

TEST_F(GeneratorTool, OptionsMakeSingleImages) {
  ASSERT_EQ(run("--tag=MPM01_D0 --version=3.2.19 --output=MPM_old.dfu"), 0);
  sample_firmware::MouseContainerOptions older;
  older.version = {3, 2, 19};
  EXPECT_EQ(read("MPM_old.dfu"), sample_firmware::makeMouseContainer(older));

  // A second run into the same folder. With the second tag and --bad-crc, the tool writes
  // RQI01_D0.dfu with that container's defaults and only the CRC spoiled.
  ASSERT_EQ(run("--tag=RQI01_D0 --bad-crc"), 0);
  auto second = sample_firmware::secondContainerOptions();
  second.corruptCrc = true;
  EXPECT_EQ(read("RQI01_D0.dfu"), sample_firmware::makeMouseContainer(second));

  ASSERT_EQ(run("--size=48 --output=tiny.dfu"), 0);
  EXPECT_EQ(read("tiny.dfu").size(), 48u);

  // Without --receiver-package, a receiver version writes one plain hex file under the given name.
  // The fields 39, 02 and 0033 become {0x39, 0x02, 0x0033}.
  ASSERT_EQ(run("--receiver-version=39.02.0033 --output=old.hex"), 0);
  sample_firmware::ReceiverImageOptions receiver;
  receiver.version = {0x39, 0x02, 0x0033};
  EXPECT_EQ(read("old.hex"), bytes(sample_firmware::makeReceiverHex(receiver)));
}

TEST_F(GeneratorTool, RefusesBadUsage) {
  for (const char* arguments :
       {"--tag=SHORT", "--version=3.3", "--size=abc", "--bogus", "--bad-crc",
        "--tag=MPM01_D0 --receiver", "--receiver --output=../escape.hex", "--receiver-version=1.2",
        "--receiver-package --output=x.hex", "--receiver --output=..", "--receiver --output=.",
        // The tag names the file: one with a '/' used to be written outside the folder.
        "--tag=../esc_1", "--tag=sub/tag1",
        // Beyond what a container's block count can describe; the largest used to abort
        // on the allocation.
        "--size=1048577", "--size=18446744073709551615"}) {
    SCOPED_TRACE(arguments);
    // Every bad set must exit with 2. The emptiness check after the loop then shows that none of
    // them wrote anything.
    EXPECT_EQ(run(arguments), 2);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // The ../ tag would have landed beside the test folder as esc_1.dfu.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "esc_1.dfu"));
}

TEST_F(GeneratorTool, TheLargestContainerIsTheOneItsBlockCountDescribes) {
  // 1,048,576 bytes is 65,536 blocks of 16: one header block plus 65,535 data blocks, the most a
  // 16-bit count can hold. --size=1048577 is among the refused arguments.
  ASSERT_EQ(run("--size=1048576 --output=largest.dfu"), 0);
  const std::vector<uint8_t> image = read("largest.dfu");
  ASSERT_EQ(image.size(), 1048576u);
  // Bytes 10 and 11 hold the data block count, high byte first.
  EXPECT_EQ(image[10], 0xFF);  // 65,535 data blocks
  EXPECT_EQ(image[11], 0xFF);
}

}  // namespace
