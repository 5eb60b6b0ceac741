// A private home for every test: the tool's files (trace log, registry, temporary files)
// land in a fresh folder, never in the real user's.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/options.h"
#include "app/strings.h"
#include "platform/clock.h"

namespace app_test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/arvex-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_RUNTIME_DIR", "ARVEX_REGISTRY_DIR", "ARVEX_RUNTIME_DIR"}) {
      std::filesystem::create_directories(root_ / name);
      // Private, as the runtime folder must be: the device locks refuse any other.
      std::filesystem::permissions(root_ / name, std::filesystem::perms::owner_all);
      setenv(name, (root_ / name).c_str(), 1);
    }
    setenv("HOME", root_.c_str(), 1);
    documents_ = root_ / "Documents";
    app::CloseTraceLog();
    app::ResetFinalErrorShownForTesting();
    app::SetLanguageForTesting(app::kLangEnglish);
    app::options() = app::Options();
  }
  void TearDown() override {
    app::CloseTraceLog();
    app::SetLanguageForTesting(0);
    platform::setClockForTesting(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
  std::filesystem::path documents_;
};

}  // namespace app_test
