/*
 * Declares the report rate feature on the catalogue base, overriding admit to check a rate before
 * it is sent and interpret to check the rate the device returns.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature8060_report_rate.h"

namespace devio {

class Feature8060ReportRate : public CatalogueFeature, public IFeature8060ReportRate {
 public:
  Feature8060ReportRate(Byte index, std::weak_ptr<IDevice> device);

  bool Operation1(int* value) override;
  bool GetReportRate(int* rate) override;
  bool SetReportRate(int rate) override;

 protected:
  bool admit(int op, catalogue::Args& args) override;
  bool interpret(int op, const catalogue::Args& args, catalogue::Answer& answer) override;
};

}  // namespace devio
