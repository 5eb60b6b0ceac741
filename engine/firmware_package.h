// A firmware package: what a metafile describes, and the image it points to once loaded.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "engine/device_record.h"

namespace engine {

// Values of a package's "FirmwareProtocolOverrides" section; 0 = not set.
struct ProtocolOverrides {
  uint32_t maxSinglePacketAttempts = 0;
  uint32_t maxTimeRequiredForCrcMs = 0;
  uint32_t maxTimeRequiredForUsbEnumMs = 0;
  uint32_t pingDelayMs = 0;
  uint32_t maxDfuAckTimeMs = 0;
  uint32_t totalAcceptableDelayMs = 0;
};

struct SoftwareVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  auto operator<=>(const SoftwareVersion&) const = default;
};

// Number, release and build of a firmware, in the order they are compared.
struct FirmwareLevel {
  uint32_t number = 0;
  uint32_t release = 0;
  uint32_t build = 0;
  auto operator<=>(const FirmwareLevel&) const = default;
  bool isZero() const { return number == 0 && release == 0 && build == 0; }
};

inline FirmwareLevel levelOf(const FirmwareVersion& v) {
  return {v.number, v.release, v.build};
}

struct FirmwarePackage {
  std::string prefix = "UNK";
  FirmwareLevel level;
  uint32_t hardwareRevision = 0;
  std::string imagePath;
  // The folder the image must lie in, reached without a link (a package of the firmware
  // folder); empty for a file the caller named.
  std::string imageFolder;
  std::vector<uint8_t> image;  // empty until loaded
  SoftwareVersion minSoftware;
  FirmwareLevel minFirmware;
  FirmwareLevel downgradeLimit;  // kept, no decision uses it
  ProtocolOverrides overrides;

  // "%s_%03x_%03x_%05x": prefix, number, release, build.
  std::string name() const {
    return FirmwareName(prefix, level.number, level.release, level.build);
  }
};

}  // namespace engine
