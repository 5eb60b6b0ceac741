// Feature 0x00C1, the second generation of the DFU control.
#pragma once

#include "devio/byte.h"

namespace devio {

class IFeature00c1DFUControl {
 public:
  static constexpr int kId = 0x00C1;

  class ConfigReport {
   public:
    virtual void onConfigReport(unsigned /*swid*/, unsigned short /*value*/) {}
    virtual ~ConfigReport() = default;
  };

  virtual ~IFeature00c1DFUControl() = default;
  // Result byte 1 of the answer.
  virtual bool GetDFUState(int* state) = 0;
  virtual bool EnterDFU(Byte arg0, Byte arg1, Byte arg2, Byte arg3) = 0;
};

}  // namespace devio
