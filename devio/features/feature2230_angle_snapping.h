/*
 * Implements angle snapping inline on the catalogue base: one call reads the setting, and another
 * sends one number and wants no answer.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2230_angle_snapping.h"

namespace devio {

class Feature2230AngleSnapping : public CatalogueFeature, public IFeature2230AngleSnapping {
 public:
  Feature2230AngleSnapping(Byte index, std::weak_ptr<IDevice> device)
      : CatalogueFeature(kId, index, std::move(device)) {}

  bool GetAngleSnapping(bool* on) override {
    catalogue::Answer a;
    if (!Call(Op::GetAngleSnapping, {}, &a)) return false;
    // Only exactly 1 counts as on; any other answer reads as off.
    put(on, a.numbers[0] == 1);
    return true;
  }
  bool Operation2(int value) override {
    return Call(Op::Operation2, catalogue::Args{{value}, {}}, nullptr);
  }
};

}  // namespace devio
