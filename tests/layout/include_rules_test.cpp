// The dependency rules of the tree, checked on every source file's includes:
//  - platform includes nothing above it (only platform/);
//  - sim never includes devio, engine or app;
//  - devio and engine never include each other, app or sim; engine uses platform only;
//  - the platform's implementation (platform/src/) is for platform itself;
//  - only the frontends (app/ui/) and main include the toolkit (Qt) and the frontends.
// Tests may include anything and are not checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The rule an include breaks, or "" when it keeps them all. `file` is relative to the
// source tree; `header` is what the include names; `angled` for <...>.
std::string brokenRule(const std::string& file, const std::string& header, bool angled) {
  const bool frontend = startsWith(file, "app/ui/") || file == "app/main.cpp";
  if (angled) {
    static const std::regex toolkit("^Q[A-Za-z]");
    if (std::regex_search(header, toolkit) && !frontend) {
      return "only the frontends and main include the toolkit";
    }
    return "";
  }
  if (startsWith(file, "platform/")) {
    return startsWith(header, "platform/") ? "" : "platform includes nothing above it";
  }
  if (startsWith(header, "platform/src/")) return "platform/src/ is the platform's own";
  if (startsWith(header, "app/ui/") && !frontend) {
    return "only the frontends and main include the frontends";
  }
  if (startsWith(file, "sim/")) {
    for (const char* above : {"devio/", "engine/", "app/"}) {
      if (startsWith(header, above)) return "sim never includes devio, engine or app";
    }
  }
  if (startsWith(file, "devio/")) {
    for (const char* other : {"engine/", "app/", "sim/"}) {
      if (startsWith(header, other)) return "devio includes only devio and platform";
    }
  }
  if (startsWith(file, "engine/")) {
    for (const char* other : {"devio/", "app/", "sim/"}) {
      if (startsWith(header, other)) return "engine includes only engine and platform";
    }
  }
  return "";
}

// "file:line: #include ... (rule)" for every include of `text` that breaks a rule.
std::vector<std::string> violations(const std::string& file, std::istream& text) {
  static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<std::string> found;
  std::string line;
  for (int number = 1; std::getline(text, line); ++number) {
    std::smatch m;
    if (line.find("include") == std::string::npos || !std::regex_search(line, m, include)) continue;
    const std::string rule = brokenRule(file, m[2].str(), m[1].str() == "<");
    if (!rule.empty()) {
      found.push_back(file + ":" + std::to_string(number) + ": " + line + "  (" + rule + ")");
    }
  }
  return found;
}

std::vector<std::string> violations(const std::string& file, const std::string& text) {
  std::istringstream in(text);
  return violations(file, in);
}

TEST(IncludeRules, EachRuleIsCaughtWithItsFileAndLine) {
  const struct {
    const char* file;
    const char* text;
    bool broken;
  } cases[] = {
      {"platform/sync.h", "#include \"devio/log.h\"", true},
      {"platform/src/hid_backend.cpp", "#include \"platform/src/linux/hid_linux_node.h\"", false},
      {"sim/mouse/simulated_mouse.cpp", "#include \"devio/report.h\"", true},
      {"sim/receiver/simulated_receiver.cpp", "  #  include \"engine/rova_api.h\"", true},
      {"sim/mouse/simulated_mouse.cpp", "#include \"platform/hid.h\"", false},
      {"devio/device.cpp", "#include \"engine/rova_api.h\"", true},
      {"devio/device.cpp", "#include \"app/options.h\"", true},
      {"engine/engine.cpp", "#include \"devio/device.h\"", true},
      {"engine/engine.cpp", "#include \"sim/hid/sim_device.h\"", true},
      {"tools/hid-list/hid_list_main.cpp", "#include \"platform/src/hid_linux_backend.h\"", true},
      {"tools/hid-list/hid_list_main.cpp", "#include \"sim/hid/simulated_hid_backend.h\"", false},
      {"app/arvex_dfu_dlg.cpp", "#include <QWidget>", true},
      {"app/arvex_dfu_dlg.cpp", "#include \"app/ui/qt/qt_frontend.h\"", true},
      {"app/ui/qt/qt_dialog.cpp", "#include <QtWidgets/QLabel>", false},
      {"app/main.cpp", "#include \"app/ui/console/console_frontend.h\"", false},
      {"app/arvex_dfu_dlg.cpp", "#include <queue>", false},
      {"devio/device.cpp", "// #include \"engine/rova_api.h\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.text);
    const auto found = violations(c.file, std::string("// first line\n") + c.text + "\n");
    ASSERT_EQ(found.size(), c.broken ? 1u : 0u);
    if (c.broken) {
      EXPECT_TRUE(startsWith(found[0], std::string(c.file) + ":2: ")) << found[0];
    }
  }
}

TEST(IncludeRules, EverySourceFileKeepsThem) {
  const fs::path root = ARVEX_SOURCE_DIR;
  size_t checked = 0;
  for (const char* top : {"app", "bench", "devio", "engine", "platform", "sim", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path());
      const std::string file = fs::relative(entry.path(), root).generic_string();
      for (const auto& v : violations(file, in)) ADD_FAILURE() << v;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u) << "the source tree was not found under " << root;
}

}  // namespace
