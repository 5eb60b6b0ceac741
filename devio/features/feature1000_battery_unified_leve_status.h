/*
 * Declares the battery feature. CatalogueFeature carries its calls, the interface defines the two
 * getters, and as a Producer of Report it passes battery events on through raise().
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature1000_battery_unified_level_status.h"

namespace devio {

class Feature1000BatteryUnifiedLeveStatus
    : public CatalogueFeature,
      public IFeature1000BatteryUnifiedLevelStatus,
      public Producer<IFeature1000BatteryUnifiedLevelStatus::Report> {
 public:
  Feature1000BatteryUnifiedLeveStatus(Byte index, std::weak_ptr<IDevice> device);

  bool GetBatteryLevelStatus(int* dischargeLevel, int* dischargeNextLevel, int* status) override;
  bool GetBatteryCapability(int* numberOfLevels, int* flags, int* nominalBatteryLife,
                            int* criticalLevel) override;

 protected:
  // interpret() logs answers, while raise() turns event values into Report calls.
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
