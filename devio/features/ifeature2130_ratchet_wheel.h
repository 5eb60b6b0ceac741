// Feature 0x2130: the ratchet wheel; its movements can be diverted to host software.
#pragma once

#include <cstdint>

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2130RatchetWheel : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2130;
  using Op = catalogue::Ops2130;

  class Report {
   public:
    virtual void onWheelMovement(int8_t /*delta1*/, int8_t /*delta2*/) {}
    virtual ~Report() = default;
  };

  ~IFeature2130RatchetWheel() override = default;
  virtual bool GetWheelMode(int* divert) = 0;
  // Claims the device's configuration first.
  virtual bool SetWheelMode(int divert) = 0;
};

}  // namespace devio
