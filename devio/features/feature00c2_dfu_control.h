/*
 * Declares the third DFU-control feature, whose state is a single flag and whose enter command
 * takes two argument bytes; it is also a Producer of ConfigReport.
 */
#pragma once

#include "devio/feature.h"
#include "devio/features/ifeature00c2_dfu_control.h"

namespace devio {

class Feature00c2DFUControl : public Feature,
                              public IFeature00c2DFUControl,
                              public Producer<IFeature00c2DFUControl::ConfigReport> {
 public:
  Feature00c2DFUControl(Byte index, std::weak_ptr<IDevice> device);

  bool GetDFUState(bool* flag) override;
  bool EnterDFU(Byte enter, Byte arg) override;

  void handle_unexpected_response(unsigned function, unsigned swid,
                                  const std::vector<Byte>& payload) override;
};

}  // namespace devio
