// Feature 0x2230: angle snapping, which straightens nearly straight pointer movements.
#pragma once

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2230AngleSnapping : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2230;
  using Op = catalogue::Ops2230;

  ~IFeature2230AngleSnapping() override = default;
  virtual bool GetAngleSnapping(bool* on) = 0;
  virtual bool Operation2(int value) = 0;
};

}  // namespace devio
