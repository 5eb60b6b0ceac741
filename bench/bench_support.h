// What the benchmarks share: the process's CPU time, and a private home for a run, so that
// a benchmark neither reads nor writes the user's settings, logs or lock files.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace arvex_bench {

// User and system time of every thread of this process so far, in seconds.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A fresh folder "/tmp/<name>-XXXXXX" made HOME, with a private folder of its own for each
// of the temporary, settings, data, runtime and registry places; removed with everything
// in it when the sandbox goes. ok() is false when the folder could not be made.
class Sandbox {
 public:
  explicit Sandbox(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* var : {"TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                            "ARVEX_REGISTRY_DIR", "ARVEX_RUNTIME_DIR"}) {
      const std::string dir = root_ + "/" + var;
      std::filesystem::create_directories(dir);
      // Private, as the runtime folder must be: otherwise the system-wide device lock cannot
      // be created and every command would run without it, unlike in the tool.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      setenv(var, dir.c_str(), 1);
    }
    setenv("HOME", root_.c_str(), 1);
  }
  ~Sandbox() {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace arvex_bench
