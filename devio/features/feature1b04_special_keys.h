/*
 * Declares the special-keys feature as a catalogue feature producing two report kinds. Because it
 * inherits Producer twice, each produce call must name its base, as in
 * Producer<KeyReport>::produce, to pick which subscribers receive it. admit, write_pending_changes
 * and raise are the hooks it overrides.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature1b04_special_keys.h"

namespace devio {

class Feature1B04SpecialKeys : public CatalogueFeature,
                               public IFeature1B04SpecialKeys,
                               public Producer<IFeature1B04SpecialKeys::KeyReport>,
                               public Producer<IFeature1B04SpecialKeys::RawXYReport> {
 public:
  Feature1B04SpecialKeys(Byte index, std::weak_ptr<IDevice> device);

  bool Operation1(int* count) override;
  bool Operation2(int index, ControlInfo* info) override;
  bool Operation3(uint16_t controlId, int* reporting, uint16_t* remap) override;
  bool SetCtrlIdReportingNow(uint16_t controlId, int reporting, uint16_t remap) override;

  bool write_pending_changes(bool device_configured) override;

 protected:
  bool admit(int op, catalogue::Args& args) override;
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
