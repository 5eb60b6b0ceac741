// Feature 0x2205: the scaling the device applies to pointer movement.
#pragma once

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2205PointerMotionScaling : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2205;
  using Op = catalogue::Ops2205;

  ~IFeature2205PointerMotionScaling() override = default;
  virtual bool GetPointerScalingValue(int* value) = 0;
  virtual bool SetPointerScalingValue(int value) = 0;
};

}  // namespace devio
