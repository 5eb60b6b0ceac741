/*
 * Declares the first DFU-control feature. It is also a Producer of ConfigReport, so subscribers
 * hear function-1 reports whether they arrive as notifications or as unexpected responses.
 */
#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature00c0_dfu_control.h"

namespace devio {

class Feature00c0DFUControl : public Feature,
                              public IFeature00c0DFUControl,
                              public Producer<IFeature00c0DFUControl::ConfigReport> {
 public:
  Feature00c0DFUControl(Byte index, std::weak_ptr<IDevice> device);

  bool EnterDFU() override;

  void handle_notification(int function, const std::vector<Byte>& payload) override;
  void handle_unexpected_response(unsigned function, unsigned swid,
                                  const std::vector<Byte>& payload) override;
};

}  // namespace devio
