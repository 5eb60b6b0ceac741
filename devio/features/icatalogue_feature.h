// What every catalogue feature offers beside its own interface: its entry in the catalogue,
// any of its operations by number with the values of the operation's layouts, and its
// events decoded by the catalogue.
#pragma once

#include "devio/features/catalogue.h"

namespace devio {

class ICatalogueFeature {
 public:
  // Every event of the feature, as the catalogue decodes it: from the device's
  // notifications (software id 0) and from other programs' answers to a shared setting
  // (their software id). Features with typed events raise those as well.
  class Event {
   public:
    virtual void onCatalogueEvent(const catalogue::EventSpec& /*event*/, unsigned /*swid*/,
                                  const catalogue::Answer& /*values*/) {}
    virtual ~Event() = default;
  };

  virtual ~ICatalogueFeature() = default;
  virtual const catalogue::FeatureSpec& spec() const = 0;
  // Operation `op` (its place in the interface, from 0: Op::Name) with `args` laid out by its
  // parameter layout; on success `answer`, when given, holds the decoded answer.
  virtual bool Call(int op, const catalogue::Args& args, catalogue::Answer* answer) = 0;
};

}  // namespace devio
