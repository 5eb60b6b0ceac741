/*
 * Declares the battery feature as a catalogue feature that also implements its interface and
 * produces Report notifications; the raise override is where device events enter and become those
 * notifications.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature1001_battery_voltage.h"

namespace devio {

class Feature1001BatteryVoltage : public CatalogueFeature,
                                  public IFeature1001BatteryVoltage,
                                  public Producer<IFeature1001BatteryVoltage::Report> {
 public:
  Feature1001BatteryVoltage(Byte index, std::weak_ptr<IDevice> device);

  bool Operation1(BatteryInfo* info) override;
  bool Operation2() override;

 protected:
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
