/*
 * Declares the ratchet wheel feature as a catalogue feature producing wheel-movement reports;
 * interpret traces the mode calls and raise converts device events into those reports.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2130_ratchet_wheel.h"

namespace devio {

class Feature2130RatchetWheel : public CatalogueFeature,
                                public IFeature2130RatchetWheel,
                                public Producer<IFeature2130RatchetWheel::Report> {
 public:
  Feature2130RatchetWheel(Byte index, std::weak_ptr<IDevice> device);

  bool GetWheelMode(int* divert) override;
  bool SetWheelMode(int divert) override;

 protected:
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
