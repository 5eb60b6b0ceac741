// Feature 0x1000: the battery's discharge level, the next level it will report, and its
// status; and what the battery can tell.
#pragma once

#include <cstdint>

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature1000BatteryUnifiedLevelStatus : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x1000;
  using Op = catalogue::Ops1000;

  class Report {
   public:
    virtual void onBatteryLevelStatus(int /*dischargeLevel*/, int /*dischargeNextLevel*/,
                                      int /*status*/) {}
    virtual ~Report() = default;
  };

  ~IFeature1000BatteryUnifiedLevelStatus() override = default;
  // Every out-value may be omitted (nullptr).
  virtual bool GetBatteryLevelStatus(int* dischargeLevel, int* dischargeNextLevel, int* status) = 0;
  virtual bool GetBatteryCapability(int* numberOfLevels, int* flags, int* nominalBatteryLife,
                                    int* criticalLevel) = 0;
};

}  // namespace devio
