/*
 * Declares the pointer scaling feature on the catalogue base: the value getter and setter override
 * the interface, and interpret overrides the base hook that checks each device answer.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2205_pointer_motion_scaling.h"

namespace devio {

class Feature2205PointerMotionScaling : public CatalogueFeature,
                                        public IFeature2205PointerMotionScaling {
 public:
  Feature2205PointerMotionScaling(Byte index, std::weak_ptr<IDevice> device);

  bool GetPointerScalingValue(int* value) override;
  bool SetPointerScalingValue(int value) override;

 protected:
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
};

}  // namespace devio
