// Firmware resources for tests: sizes of the shipped containers, recognisable bytes.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "app/firmware_images.h"

namespace app_test {

class FakeResources {
 public:
  // Ids 2000 and 2001 get distinct seeds, so tests can tell which image a slot holds from its
  // first byte. Id 2002 gets a one-line text.
  FakeResources() {
    Set(2000, Pattern(106560, 0x10));
    Set(2001, Pattern(17744, 0x20));
    const std::string hex = ":00000001FF\n";
    Set(2002, std::vector<uint8_t>(hex.begin(), hex.end()));
  }
  static std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // Wraps modulo 256. For seed 0x10 and i 250, the byte is 0x0A.
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
  }
  void Set(int id, std::vector<uint8_t> bytes) { data_[id] = std::move(bytes); }
  void Remove(int id) { data_.erase(id); }
  // operator[] inserts an empty vector for an unknown id and returns it.
  const std::vector<uint8_t>& Get(int id) { return data_[id]; }

  app::ResourceFinder Finder() {
    // Captures this and returns spans into data_. FakeResources must outlive the finder, and Set
    // or Remove on an id invalidates spans given out for it.
    return [this](std::string_view type, int id) -> std::optional<std::span<const uint8_t>> {
      if (type != "FIRMWARE") return std::nullopt;
      auto it = data_.find(id);
      if (it == data_.end()) return std::nullopt;
      return std::span<const uint8_t>(it->second);
    };
  }

 private:
  std::map<int, std::vector<uint8_t>> data_;
};

}  // namespace app_test
