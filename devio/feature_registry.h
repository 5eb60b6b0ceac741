// The process-wide table from feature id to the class compiled into the library for it.
// Every feature class adds its factory once; a device creates the objects of the features
// it lists through create_feature().
//
// The library is a static archive, so a feature's object file is only linked when
// something refers to it: each feature file defines a register_featureXXXX() function and
// the table calls the core ones when it is first used (see feature_registry.cpp).
#pragma once

#include <functional>
#include <memory>

#include "devio/byte.h"

namespace devio {

class Feature;
class IDevice;
class LogContext;

using FeatureFactory =
    std::function<std::shared_ptr<Feature>(Byte index, std::weak_ptr<IDevice> device)>;

// Adds (or replaces) the factory for `id`. The first time, logs "Devio: FeatureXXXX included"
// through `announce`, the feature's own log context, so that its tag filters the line;
// nullptr for the few features that are not announced.
void register_feature(int id, FeatureFactory factory, const LogContext* announce);

// Whether a class is registered for `id`.
bool feature_registered(int id);

// A new object of the class registered for `id`, or a plain Feature with that id.
std::shared_ptr<Feature> create_feature(int id, Byte index, std::weak_ptr<IDevice> device);

// Registers a feature class whose constructor takes (index, device).
template <class F>
void register_feature_class(int id, const LogContext* announce) {
  register_feature(
      id,
      [](Byte index, std::weak_ptr<IDevice> device) -> std::shared_ptr<Feature> {
        return std::make_shared<F>(index, std::move(device));
      },
      announce);
}

}  // namespace devio
