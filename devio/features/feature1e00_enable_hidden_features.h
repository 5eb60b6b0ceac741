/*
 * Declares the hidden-features switch as a catalogue feature whose only extra hook, interpret,
 * traces the requested state.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature1e00_enable_hidden_features.h"

namespace devio {

class Feature1E00EnableHiddenFeatures : public CatalogueFeature,
                                        public IFeature1E00EnableHiddenFeatures {
 public:
  Feature1E00EnableHiddenFeatures(Byte index, std::weak_ptr<IDevice> device);

  bool GetEnableHiddenFeatures(bool* enabled) override;
  bool SetEnableHiddenFeatures(bool on) override;

 protected:
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
};

}  // namespace devio
