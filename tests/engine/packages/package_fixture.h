// Shared by the package tests: the engine log's lines as a test sees them, and a private
// firmware folder to put metafiles and images in.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_log.h"
#include "platform/registry.h"

namespace package_test {

class LogCapture {
 public:
  LogCapture() {
    engine::EngineLog::instance().setObserverForTesting([this](int, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
    });
  }
  ~LogCapture() { engine::EngineLog::instance().setObserverForTesting(nullptr); }

  bool contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A folder of its own under the sandbox's temporary folder, removed afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    write(name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  std::filesystem::path path_;
};

// The engine's machine settings key, made for a test and removed after it, so tests that
// run in one process do not see each other's settings.
class EngineSettings {
 public:
  EngineSettings() {
    EXPECT_EQ(platform::registry::Key::create(platform::registry::Hive::LocalMachine,
                                              engine::kEngineRegistryKey, key_),
              platform::registry::kSuccess);
  }
  ~EngineSettings() {
    platform::registry::Key::remove(platform::registry::Hive::LocalMachine,
                                    engine::kEngineRegistryKey);
  }
  const platform::registry::Key& key() const { return key_; }

 private:
  platform::registry::Key key_;
};

inline std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace package_test
