/*
 * Declares hybrid tracking as a catalogue feature that also produces Report callbacks. It has four
 * engine and mode accessors, interpret to check answers, and raise to turn device events into
 * reports.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2400_hybrid_tracking.h"

namespace devio {

class Feature2400HybridTracking : public CatalogueFeature,
                                  public IFeature2400HybridTracking,
                                  public Producer<IFeature2400HybridTracking::Report> {
 public:
  Feature2400HybridTracking(Byte index, std::weak_ptr<IDevice> device);

  bool IsHybridEngineEnabled(bool* enabled) override;
  bool EnableHybridEngine(bool on) override;
  bool GetHybridReportingMode(int* mode) override;
  bool SetHybridReportingMode(int mode) override;

 protected:
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
  // Picks the report by the event's handler name; the swid plays no part.
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
