// The update launcher: off unless the machine settings name an executable, and started with
// an argument vector. The stand-in launcher is a shell script: these run on Linux only.
#ifndef _WIN32
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/update_launcher.h"
#include "platform/registry.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

// Each test gets a temporary folder and leaves no engine registry key behind, so the first test
// can expect the launcher to be off when no settings exist.
class UpdateLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every test uses the same path under the system temporary folder, so TearDown must empty it
    // for the next test to start from nothing.
    folder_ = fs::temp_directory_path() / "launcher";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Removing the engine key undoes Configure. A later test that checks the default would
    // otherwise still see the executable and config folders named here.
    reg::Key::remove(reg::Hive::LocalMachine, engine::kEngineRegistryKey);
    fs::remove_all(folder_);
  }
  void Configure(const std::string& executableFolder, const std::string& configFolder) {
    // A fatal ASSERT in this void helper only returns from the helper, so a failed write here does
    // not by itself stop the calling test.
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, engine::kEngineRegistryKey, key),
              reg::kSuccess);
    ASSERT_EQ(key.writeString("OVExecutablePath", executableFolder), reg::kSuccess);
    ASSERT_EQ(key.writeString("OVConfigXMLPath", configFolder), reg::kSuccess);
  }
  // A launcher that writes its arguments, one a line, beside itself.
  fs::path WriteLauncher(bool executable) {
    // The script goes where ConfiguredUpdateLauncher looks: the configured executable folder
    // joined with kLauncherProgramName. The mode is then 0700 or 0600, and the first test shows
    // that a file lacking the execute bit is refused.
    const fs::path program = folder_ / engine::kLauncherProgramName;
    // The script writes to a temporary name and then renames it. A test waiting for the ".args"
    // file therefore never reads a half-written list.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                              "mv \"$0.args.tmp\" \"$0.args\"\n";
    ::chmod(program.c_str(), executable ? 0700 : 0600);
    return program;
  }

  fs::path folder_;
};

TEST_F(UpdateLauncherTest, IsOffUnlessTheSettingsNameAnExecutableFile) {
  // There is no engine registry key yet, which is the default.
  EXPECT_FALSE(engine::ConfiguredUpdateLauncher());  // no settings: the default
  // Starting also fails while nothing is configured, even with a valid product name.
  EXPECT_FALSE(engine::StartUpdateLauncher(engine::kLauncherProductSoftware, ""));
  Configure(folder_.string(), "/etc/launcher");
  // Naming a folder is not enough: the program file must exist inside it.
  EXPECT_FALSE(engine::ConfiguredUpdateLauncher());  // the folder holds no launcher
  WriteLauncher(false);
  EXPECT_FALSE(engine::ConfiguredUpdateLauncher());  // not executable
  const fs::path program = WriteLauncher(true);
  const auto launcher = engine::ConfiguredUpdateLauncher();
  ASSERT_TRUE(launcher);
  // The program path reported is the folder joined with the program name, as WriteLauncher built
  // it.
  EXPECT_EQ(launcher->program, program.string());
  EXPECT_EQ(launcher->configFolder, "/etc/launcher");
}

TEST_F(UpdateLauncherTest, ArgumentsNameTheProductTheEngineAndTheFirmware) {
  using V = std::vector<std::string>;
  // With no firmware string, no "/qs" or "/po" argument is made. The config file is the config
  // folder plus "Product.<product>.xml", and the version argument is the engine's own version.
  EXPECT_EQ(engine::UpdateLauncherArguments("tesselsw", "", "/etc/Launcher"),
            (V{"/lang:enu", "/prod:tesselsw", "/version:2.10.13",
               "/conffile=/etc/Launcher/Product.tesselsw.xml"}));
  // Firmware "RQR_039_002_00034" splits in two: the part after the second underscore, "002_00034",
  // goes into "/qs:hfv2=", and the lowercased first two fields, "rqr_039", go into "/po:". The
  // trailing slash of the folder is not doubled.
  EXPECT_EQ(engine::UpdateLauncherArguments("tesselrcv", "RQR_039_002_00034", "/etc/Launcher/"),
            (V{"/lang:enu", "/prod:tesselrcv", "/version:2.10.13", "/qs:hfv2=002_00034",
               "/po:rqr_039", "/conffile=/etc/Launcher/Product.tesselrcv.xml"}));
  // An empty product gives only the language and "/configure"; the config folder is then unused.
  EXPECT_EQ(engine::UpdateLauncherArguments("", "", "/etc/Launcher"),
            (V{"/lang:enu", "/configure"}));
}

TEST_F(UpdateLauncherTest, StartsTheProgramWithItsArgumentsAsTheyAre) {
  const fs::path program = WriteLauncher(true);
  // The config folder holds a space, a semicolon and "$(x)". The expected output shows each
  // argument arrives unchanged, with no splitting or shell expansion on the way.
  Configure(folder_.string(), (folder_ / "with space;$(x)").string());
  ASSERT_TRUE(engine::StartUpdateLauncher("tesselrcv", "RQR_039_002_00034"));
  const fs::path out = program.string() + ".args";
  // The launcher runs on its own, so StartUpdateLauncher can return before the script has written
  // its file; the test waits for the renamed file.
  ASSERT_TRUE(arvex_test::waitUntil([&] { return fs::exists(out); }));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // printf '%s\n' puts each received argument on its own line, so this text is the argument vector
  // in order.
  EXPECT_EQ(text.str(),
            "/lang:enu\n/prod:tesselrcv\n/version:2.10.13\n/qs:hfv2=002_00034\n"
            "/po:rqr_039\n/conffile=" +
                (folder_ / "with space;$(x)").string() + "/Product.tesselrcv.xml\n");
}

}  // namespace

#endif  // _WIN32
