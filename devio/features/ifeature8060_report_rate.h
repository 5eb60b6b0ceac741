// Feature 0x8060: how often the device reports, as an interval of 1 to 8 milliseconds.
#pragma once

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature8060ReportRate : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x8060;
  using Op = catalogue::Ops8060;
  static constexpr int kFastest = 1, kSlowest = 8;

  ~IFeature8060ReportRate() override = default;
  // Byte 0 of function 0, passed through.
  virtual bool Operation1(int* value) = 0;
  virtual bool GetReportRate(int* rate) = 0;
  // Refused unsent unless 1 to 8.
  virtual bool SetReportRate(int rate) = 0;
};

}  // namespace devio
