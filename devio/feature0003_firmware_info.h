/*
 * Declares Feature0003FirmwareInfo, a Feature that also implements IFeature0003FirmwareInfo and is
 * built from a feature index and a weak reference to its device. Its overrides hand back entity
 * counts, per-entity firmware details and model identifiers through out-pointers, and each returns
 * a bool. GetEntityCount and both GetFwInfo overloads take a use_cache argument.
 */
#pragma once

#include "devio/feature.h"
#include "devio/ifeature0003_firmware_info.h"

namespace devio {

class Feature0003FirmwareInfo : public Feature, public IFeature0003FirmwareInfo {
 public:
  Feature0003FirmwareInfo(Byte index, std::weak_ptr<IDevice> device);

  bool GetEntityCount(int* count, uint32_t* unitId, uint16_t* transport, uint16_t* pid1,
                      uint16_t* pid2, uint16_t* pid3, Byte* extMId, int use_cache) override;
  bool GetFwInfo(int entity, int* fwType, std::string* prefix, std::string* version,
                 std::string* build, Byte* rdnf, std::vector<Byte>* extra_data,
                 int use_cache) override;
  // Second overload: version and build come back as 16-bit numbers instead of strings.
  bool GetFwInfo(int entity, int* fwType, std::string* prefix, uint16_t* bcdVersion,
                 uint16_t* bcdBuild, Byte* rdnf, std::vector<Byte>* extra_data,
                 int use_cache) override;
  bool GetFwFormattedVersion(std::string* text) override;
  bool GetFwInfoByType(int type, std::string* prefix, uint16_t* bcdVersion, uint16_t* bcdBuild,
                       Byte* rdnf, std::vector<Byte>* extra_data) override;
  bool GetModelId(uint32_t* model) override;
  bool GetExtMId(Byte* extMId) override;
};

}  // namespace devio
