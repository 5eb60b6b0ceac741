// Feature 0x2400: the hybrid tracking engine and how it reports.
#pragma once

#include <cstdint>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2400HybridTracking : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2400;
  using Op = catalogue::Ops2400;

  // The reporting modes the device may be in.
  static constexpr int kModes[] = {0, 1, 255};

  // A state change as the device reports it (bytes 0 to 12 and 14-15; byte 13 unused).
  struct State {
    int state = 0;
    int16_t signedValues[4] = {};
    uint16_t values[3] = {};
  };

  class Report {
   public:
    virtual void onHybridStateChange(const State& /*state*/) {}
    virtual void onHybridRawData(const std::vector<Byte>& /*data*/) {}
    virtual ~Report() = default;
  };

  ~IFeature2400HybridTracking() override = default;
  virtual bool IsHybridEngineEnabled(bool* enabled) = 0;
  virtual bool EnableHybridEngine(bool on) = 0;
  // 0, 1 or 255; any other answer fails.
  virtual bool GetHybridReportingMode(int* mode) = 0;
  virtual bool SetHybridReportingMode(int mode) = 0;
};

}  // namespace devio
