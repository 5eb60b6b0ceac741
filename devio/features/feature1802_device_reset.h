/*
 * Exposes a device reset as a single catalogue call with no arguments; its boolean result is
 * discarded, so forceDeviceReset reports nothing back to its caller.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature1802_device_reset.h"

namespace devio {

class Feature1802DeviceReset : public CatalogueFeature, public IFeature1802DeviceReset {
 public:
  Feature1802DeviceReset(Byte index, std::weak_ptr<IDevice> device)
      : CatalogueFeature(kId, index, std::move(device)) {}

  void forceDeviceReset() override { (void)Call(Op::forceDeviceReset, {}, nullptr); }
};

}  // namespace devio
