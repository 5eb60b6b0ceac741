#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace process = platform::process;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/arvex-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    setenv("HOME", base_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    setenv("ARVEX_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
    setenv("TMPDIR", base_.c_str(), 1);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "/usr/bin:/bin";
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(base_);
  }

  std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string base_;
  std::string savedPath_;
};

TEST_F(ProcessTest, ListFindsThisProcessWithItsExecutable) {
  auto all = process::list();
  auto self = std::find_if(all.begin(), all.end(),
                           [](const process::ProcessInfo& p) { return p.pid == getpid(); });
  ASSERT_NE(self, all.end());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(self->exePath, exe);
  EXPECT_EQ(self->exeName, std::filesystem::path(exe).filename().string());
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(self->name, name);
  EXPECT_GT(all.size(), 1u);
}

TEST_F(ProcessTest, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  const std::string dir = base_ + "/work";
  std::filesystem::create_directories(dir);
  const std::vector<std::string> names = {"a\"; touch x", "b $(touch y) *", "c'`touch z`"};
  // Started in the folder, so whatever a shell would have made lands there too.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto pid = process::start("touch", names);  // looked up in PATH
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(pid);
  EXPECT_EQ(process::wait(*pid), 0);
  EXPECT_EQ(filesIn(dir), std::set<std::string>(names.begin(), names.end()));
}

TEST_F(ProcessTest, StartReportsExitCodesAndMissingPrograms) {
  auto ok = process::start("/bin/true", {});
  auto failed = process::start("false", {});
  ASSERT_TRUE(ok && failed);
  EXPECT_EQ(process::wait(*ok), 0);
  EXPECT_EQ(process::wait(*failed), 1);
  EXPECT_FALSE(process::start(base_ + "/no-such-program", {}));
  EXPECT_FALSE(process::start("arvex-no-such-program", {}));
  EXPECT_FALSE(process::start("", {}));
}

TEST_F(ProcessTest, RequestEndAndTerminateEndAChild) {
  auto polite = process::start("sleep", {"30"});
  auto hard = process::start("sleep", {"30"});
  ASSERT_TRUE(polite && hard);

  EXPECT_FALSE(process::waitForExit(*polite, 10ms));
  EXPECT_TRUE(process::requestEnd(*polite));
  EXPECT_TRUE(process::waitForExit(*polite, 5s));
  EXPECT_EQ(process::wait(*polite), std::nullopt);  // ended by a signal

  EXPECT_TRUE(process::terminate(*hard));
  EXPECT_TRUE(process::waitForExit(*hard, 5s));
  EXPECT_EQ(process::wait(*hard), std::nullopt);
  EXPECT_FALSE(process::terminate(*hard));  // gone
}

TEST_F(ProcessTest, OpenWithDefaultHandsThePathToXdgOpenAsOneArgument) {
  // A stand-in xdg-open first in PATH records what it was given.
  const std::string bin = base_ + "/bin";
  const std::string record = base_ + "/record";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << ".tmp'\n"
           << "mv '" << record << ".tmp' '" << record << "'\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0700);
  setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);

  auto recorded = [&]() -> std::string {
    EXPECT_TRUE(arvex_test::waitUntil([&] { return std::filesystem::exists(record); }));
    std::string line;
    std::getline(std::ifstream(record), line);
    std::filesystem::remove(record);
    return line;
  };
  EXPECT_TRUE(process::openWithDefault(base_ + "/My Files/Quilo \"x\"; touch y.exe"));
  EXPECT_EQ(recorded(), "1|" + base_ + "/My Files/Quilo \"x\"; touch y.exe");
  EXPECT_TRUE(process::openWithDefault("--help"));  // never read as an option
  EXPECT_EQ(recorded(), "1|./--help");
  EXPECT_FALSE(process::openWithDefault(""));
}

}  // namespace
