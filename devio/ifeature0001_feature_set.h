// Feature 0x0001: enumerates the features of the device.
#pragma once

#include "devio/byte.h"

namespace devio {

class IFeature0001FeatureSet {
 public:
  static constexpr int kId = 0x0001;
  virtual ~IFeature0001FeatureSet() = default;
  // The number of features besides the root.
  virtual bool GetCount(int* count) = 0;
  virtual bool GetFeatureID(Byte featureIndex, int* featureID, bool* engineeringHidden,
                            bool* swHidden, bool* obsolete, int* version) = 0;
};

}  // namespace devio
