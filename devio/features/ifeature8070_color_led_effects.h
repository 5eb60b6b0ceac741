// Feature 0x8070: colour lighting in zones, each running one of its effects. The feature
// reads the device's table of zones and effects once and keeps it, so that zone numbers are
// checked and effects found by their identifiers without asking the device again; a group
// of its functions exists only from version 1 of the feature on.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature8070ColorLEDEffects : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x8070;
  using Op = catalogue::Ops8070;

  struct EffectRecord {
    uint16_t id = 0xFFFF;  // all ones until the device named it
    uint16_t value1 = 0;
    uint16_t value2 = 0;
    bool operator==(const EffectRecord&) const = default;
  };
  // A zone as its information answer describes it, with the effects the table read for it.
  struct ZoneRecord {
    int zone = 0;
    uint16_t location = 0;
    int effectCount = 0;
    Byte byte4 = 0;
    std::vector<EffectRecord> effects;
  };

  class Report {
   public:
    virtual void onSyncReport(const std::vector<Byte>& /*payload*/) {}
    virtual ~Report() = default;
  };

  ~IFeature8070ColorLEDEffects() override = default;
  virtual bool GetDeviceInformation(int* zoneCount, uint16_t* first, uint16_t* second) = 0;
  virtual bool GetZoneInformation(int zone, ZoneRecord* record) = 0;
  virtual bool QueryZone(int zone, Byte value, Byte* byte1, std::vector<Byte>* list) = 0;
  virtual bool GetEffectInformation(int zone, int effect, EffectRecord* record) = 0;
  virtual bool SetZoneEffect(int zone, int effect, const std::vector<Byte>& bytes) = 0;
  // SetZoneEffect for the first zone at `location` holding an effect `effectId`.
  virtual bool SetEffectByIdentifiers(uint16_t location, uint16_t effectId,
                                      const std::vector<Byte>& bytes) = 0;
  // Whether the version 1 functions (GetNvConfig and the rest) exist.
  virtual bool FunctionsAvailable() = 0;
  virtual bool GetNvConfig(uint16_t value, Byte* a, Byte* b, Byte* c) = 0;
  virtual bool SetNvConfig(uint16_t value, Byte a, Byte b, Byte c) = 0;
  virtual bool Query(Byte byte0, Byte byte1, std::array<uint16_t, 4>* values) = 0;
  virtual bool GetFlags(bool* first, bool* second) = 0;
  virtual bool SetFlags(bool first, bool second) = 0;
  virtual bool ReadZone(int zone, Byte* byte0, std::vector<Byte>* list) = 0;
  virtual bool ZoneCommand(int zone) = 0;
  virtual bool Command(Byte value) = 0;
  virtual bool GetZoneState(int zone, Byte* a, Byte* b, Byte* c) = 0;
  virtual bool SetZone(int zone, uint16_t value) = 0;

  // The table as read (read now if it is still empty; empty when it cannot be read).
  virtual std::vector<ZoneRecord> zones() = 0;
};

}  // namespace devio
