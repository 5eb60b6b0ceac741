// A private folder for one test, removed with everything in it when the test ends. Paths
// are UTF-8 text with '/' between names, as the code under test takes them; on Windows the
// folder comes from the wide form, never through the ANSI code page.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace arvex_test {

inline std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string textOf(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Removes a folder and everything in it, as far as it can, in one pass. Not
// std::filesystem::remove_all: with this compiler's library on Windows it retries an entry it
// cannot remove for ever, and there a folder that a process still holds open (the engine's
// log folder, say, until the process ends) cannot be removed.
inline void removeTree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec))) {
      removeTree(entry);
    } else {
      std::filesystem::remove(entry, ec);
    }
  }
  std::filesystem::remove(folder, ec);
}

class TempFolder {
 public:
  // Made in the system's temporary folder (TMPDIR on Linux, TMP/TEMP on Windows) as it was
  // at the first call: a test that points those at a folder of its own, removed at its end,
  // does not move the next test's folder into it.
  explicit TempFolder(std::string_view prefix = "arvex-test-") {
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
      const std::string name =
          std::string(prefix) + std::to_string(random()) + std::to_string(random());
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        folder_ = base / name;
        break;
      }
      if (ec) throw std::filesystem::filesystem_error("cannot make a test folder", base, ec);
    }
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    path_ = textOf(folder_);
  }
  ~TempFolder() {
    removeTree(folder_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder ("a/b" names a file in a subfolder).
  std::string operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
  }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace arvex_test
