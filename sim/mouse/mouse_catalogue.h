// What the simulated mouse answers to the further features it can carry (the library's
// catalogue), written from their wire layouts: per function a stored answer, which indexed
// requests echo their parameters into and setters write their parameters into, and models
// for the features with behaviour of their own (friendly name, battery, sensor resolution,
// report rate, colour zones, host names, firmware properties).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The catalogue features the model knows, in id order.
extern const std::vector<uint16_t> kCatalogueFeatures;
// Those a gaming mouse like the Tessaro plausibly carries.
extern const std::vector<uint16_t> kMouseCatalogueFeatures;

struct ColorEffect {
  uint16_t id = 0;
  uint16_t value1 = 0;
  uint16_t value2 = 0;
};

struct ColorZone {
  uint16_t location = 0;
  uint8_t byte4 = 0;
  std::vector<ColorEffect> effects;
};

struct MouseBattery {
  uint8_t level = 50;  // discharge level, %
  uint8_t nextLevel = 20;
  uint8_t status = 0;  // 0 discharging, 1 recharging, 2 almost full, 3 full, 4 slow recharge
  uint16_t millivolts = 3900;
  uint8_t voltageFlags = 0;  // byte 2 of the voltage answer
};

struct CatalogueConfig {
  // Listed after the mouse's own features, in this order (indexes of the others stay).
  std::vector<uint16_t> features;
  std::string friendlyName = "Sam's Tessaro";
  std::string defaultFriendlyName = "Arvex Tessaro";
  uint8_t friendlyNameMax = 32;
  // Added to the index that a friendly-name piece answer names (a device that misreports).
  int8_t friendlyNamePieceSkew = 0;
  uint8_t colorEffectsVersion = 1;
  std::vector<ColorZone> colorZones = {
      {0x0001, 0x10, {{0x0000, 0, 0}, {0x0001, 1000, 50}, {0x0003, 2000, 100}}},
      {0x0002, 0x20, {{0x000A, 500, 5}}},
  };
  // Zone information names the zone after the one asked for.
  bool colorZoneWrongEcho = false;
  MouseBattery battery;
};

class CatalogueModel {
 public:
  struct Result {
    uint8_t error = 0;  // non-zero: the device refuses with this error code
    std::vector<uint8_t> bytes;
    bool restart = false;  // the device restarts once it has answered
  };

  explicit CatalogueModel(CatalogueConfig config);

  bool knows(uint16_t feature) const;
  uint8_t version(uint16_t feature) const;
  uint8_t flags(uint16_t feature) const;
  // `p` holds the command's parameters zero-filled to 16 bytes.
  Result answer(uint16_t feature, uint8_t fn, const std::vector<uint8_t>& p);

  // ---- State, for tests ----
  // The parameters of the last command to the feature (16 bytes), empty when none came.
  std::vector<uint8_t> lastParams(uint16_t feature) const;
  std::string friendlyName() const { return name_; }
  const MouseBattery& battery() const { return battery_; }
  void setBattery(const MouseBattery& battery) { battery_ = battery; }
  // The stored answer of a plain function (a setting's current value).
  std::vector<uint8_t> stored(uint16_t feature, uint8_t fn) const;
  std::vector<uint8_t> property(uint8_t index) const;
  // The effect last set per zone (effect number and its bytes).
  std::vector<std::pair<int, std::vector<uint8_t>>> zoneEffects() const { return zoneEffect_; }
  uint16_t zoneValue(uint8_t zone) const;

 private:
  Result plain(uint16_t feature, uint8_t fn, const std::vector<uint8_t>& p);
  Result friendlyName(uint8_t fn, const std::vector<uint8_t>& p);
  Result colorEffects(uint8_t fn, const std::vector<uint8_t>& p);
  Result hostName(uint8_t fn, const std::vector<uint8_t>& p);
  Result properties(uint8_t fn, const std::vector<uint8_t>& p);

  CatalogueConfig config_;
  std::map<std::pair<uint16_t, uint8_t>, std::vector<uint8_t>> stored_;
  std::map<uint16_t, std::vector<uint8_t>> last_;
  std::string name_;
  MouseBattery battery_;
  uint8_t reportRate_ = 1;
  std::vector<std::vector<uint8_t>> properties_;
  std::vector<std::vector<uint8_t>> staged_;
  std::vector<std::pair<int, std::vector<uint8_t>>> zoneEffect_;
  std::vector<uint16_t> zoneValue_;
  std::array<uint8_t, 3> nvConfig_{};
  std::array<uint8_t, 2> ledFlags_{};
  std::string hostName_ = "Workstation in the lab";
};

}  // namespace sim
