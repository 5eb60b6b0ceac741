// Feature 0x1001: the battery's voltage and its state bits.
#pragma once

#include <cstdint>

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature1001BatteryVoltage : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x1001;
  using Op = catalogue::Ops1001;

  // As the device sends it; the meaning of the bits is the device's.
  struct BatteryInfo {
    uint16_t voltage = 0;  // bytes 0-1
    bool flag7 = false;    // bit 7 of byte 2
    bool flag3 = false;    // bit 3 of byte 2
    int value = 0;         // bits 0-2 of byte 2
    bool operator==(const BatteryInfo&) const = default;
  };

  class Report {
   public:
    virtual void OnBatteryInfoChange(const BatteryInfo& /*info*/) {}
    virtual ~Report() = default;
  };

  ~IFeature1001BatteryVoltage() override = default;
  virtual bool Operation1(BatteryInfo* info) = 0;
  virtual bool Operation2() = 0;
};

}  // namespace devio
