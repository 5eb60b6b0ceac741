/*
 * Declares the adjustable resolution feature as a catalogue feature that overrides three hooks:
 * admit for request traces, interpret for decoding the resolution list, and composite for the
 * in-range setter built from a list query and a set.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2201_adjustable_dpi.h"

namespace devio {

class Feature2201AdjustableDPI : public CatalogueFeature, public IFeature2201AdjustableDPI {
 public:
  Feature2201AdjustableDPI(Byte index, std::weak_ptr<IDevice> device);

  bool GetSensorCount(int* count) override;
  bool GetSensorDPIList(std::vector<uint16_t>* list, int* step, int sensor) override;
  bool GetSensorDPI(int* dpi, int sensor) override;
  bool GetSensorDPI2(int* dpi, int sensor) override;
  bool SetSensorDPI(int dpi, int sensor) override;
  bool SetSensorDPIInRange(int dpi, int sensor) override;

 protected:
  bool admit(int op, catalogue::Args& args) override;
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  bool composite(int op, const catalogue::Args& args, catalogue::Answer* answer) override;
};

}  // namespace devio
