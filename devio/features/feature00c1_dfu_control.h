/*
 * Declares the second DFU-control feature: a state query and an enter-DFU command with four
 * leading argument bytes. It derives from Producer of ConfigReport, but its unexpected responses
 * are only logged.
 */
#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature00c1_dfu_control.h"

namespace devio {

class Feature00c1DFUControl : public Feature,
                              public IFeature00c1DFUControl,
                              public Producer<IFeature00c1DFUControl::ConfigReport> {
 public:
  Feature00c1DFUControl(Byte index, std::weak_ptr<IDevice> device);

  bool GetDFUState(int* state) override;
  bool EnterDFU(Byte arg0, Byte arg1, Byte arg2, Byte arg3) override;

  void handle_unexpected_response(unsigned function, unsigned swid,
                                  const std::vector<Byte>& payload) override;
};

}  // namespace devio
