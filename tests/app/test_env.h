// A private home for every test: the tool's files (trace log, registry, temporary files)
// land in a fresh folder, never in the real user's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/options.h"
#include "app/strings.h"
#include "platform/clock.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace app_test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<arvex_test::TempFolder>("arvex-app-test-");
    root_ = arvex_test::pathOf(folder_->path());
#ifdef _WIN32
    // The backends' own overrides of the known folders, the registry and named objects.
    const std::string tag = root_.filename().string();
    registryRoot_ = "Software\\ArvexTests\\" + tag;
    arvex_test::setEnvironment("ARVEX_REGISTRY_ROOT", registryRoot_);
    arvex_test::setEnvironment("ARVEX_OBJECT_PREFIX", tag + "-");
    arvex_test::setEnvironment("ARVEX_DOCUMENTS_DIR", folder_->path() + "/Documents");
    for (const char* name : {"ARVEX_USER_DATA_DIR", "ARVEX_COMMON_DATA_DIR", "TMP", "TEMP"}) {
      std::filesystem::create_directories(root_ / name);
      arvex_test::setEnvironment(name, arvex_test::textOf(root_ / name));
    }
#else
    for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_RUNTIME_DIR", "ARVEX_REGISTRY_DIR", "ARVEX_RUNTIME_DIR"}) {
      std::filesystem::create_directories(root_ / name);
      // Private, as the runtime folder must be: the device locks refuse any other.
      std::filesystem::permissions(root_ / name, std::filesystem::perms::owner_all);
      arvex_test::setEnvironment(name, arvex_test::textOf(root_ / name));
    }
    arvex_test::setEnvironment("HOME", folder_->path());
#endif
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
#ifdef _WIN32
    RegDeleteTreeW(HKEY_CURRENT_USER, arvex_test::wideText(registryRoot_).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\ArvexTests");
#endif
    folder_.reset();
  }

  std::unique_ptr<arvex_test::TempFolder> folder_;
  std::string registryRoot_;
  std::filesystem::path root_;
  std::filesystem::path documents_;
};

}  // namespace app_test
