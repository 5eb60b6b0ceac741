/*
 * Declares the feature-set feature: a Feature with the two calls of its interface and no state of
 * its own.
 */
#pragma once

#include "devio/feature.h"
#include "devio/ifeature0001_feature_set.h"

namespace devio {

class Feature0001FeatureSet : public Feature, public IFeature0001FeatureSet {
 public:
  Feature0001FeatureSet(Byte index, std::weak_ptr<IDevice> device);

  bool GetCount(int* count) override;
  bool GetFeatureID(Byte featureIndex, int* featureID, bool* engineeringHidden, bool* swHidden,
                    bool* obsolete, int* version) override;
};

}  // namespace devio
