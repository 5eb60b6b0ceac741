// Feature 0x1802: restarts the device.
#pragma once

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature1802DeviceReset : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x1802;
  using Op = catalogue::Ops1802;

  ~IFeature1802DeviceReset() override = default;
  // The device restarts; its answer, if any comes, is not needed.
  virtual void forceDeviceReset() = 0;
};

}  // namespace devio
