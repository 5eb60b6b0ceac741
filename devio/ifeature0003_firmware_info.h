// Feature 0x0003: the firmware entities of the device and its identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devio/byte.h"

namespace devio {

class IFeature0003FirmwareInfo {
 public:
  static constexpr int kId = 0x0003;
  virtual ~IFeature0003FirmwareInfo() = default;
  virtual bool GetEntityCount(int* count, uint32_t* unitId, uint16_t* transport, uint16_t* pid1,
                              uint16_t* pid2, uint16_t* pid3, Byte* extMId, int use_cache) = 0;
  // Version and build as 4 upper-case hexadecimal digits each.
  virtual bool GetFwInfo(int entity, int* fwType, std::string* prefix, std::string* version,
                         std::string* build, Byte* rdnf, std::vector<Byte>* extra_data,
                         int use_cache) = 0;
  // Version and build as BCD numbers.
  virtual bool GetFwInfo(int entity, int* fwType, std::string* prefix, uint16_t* bcdVersion,
                         uint16_t* bcdBuild, Byte* rdnf, std::vector<Byte>* extra_data,
                         int use_cache) = 0;
  // The main firmware's version as "major.minor.build" ("3.3.21").
  virtual bool GetFwFormattedVersion(std::string* text) = 0;
  // The first entity of that firmware type; false when none has it.
  virtual bool GetFwInfoByType(int type, std::string* prefix, uint16_t* bcdVersion,
                               uint16_t* bcdBuild, Byte* rdnf, std::vector<Byte>* extra_data) = 0;
  virtual bool GetModelId(uint32_t* model) = 0;
  virtual bool GetExtMId(Byte* extMId) = 0;
};

// A 16-bit BCD value as the device may report it: kept when every nibble is a decimal
// digit, otherwise read as a plain number, limited to 9999 and re-encoded as BCD.
uint16_t normalise_bcd(uint16_t value);

}  // namespace devio
