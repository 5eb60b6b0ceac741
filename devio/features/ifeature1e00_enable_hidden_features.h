// Feature 0x1E00: lets host software see the device's hidden features.
#pragma once

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature1E00EnableHiddenFeatures : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x1E00;
  using Op = catalogue::Ops1E00;

  ~IFeature1E00EnableHiddenFeatures() override = default;
  virtual bool GetEnableHiddenFeatures(bool* enabled) = 0;
  virtual bool SetEnableHiddenFeatures(bool on) = 0;
};

}  // namespace devio
