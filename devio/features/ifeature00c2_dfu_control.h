// Feature 0x00C2, the DFU control the Arvex Tessaro has: asks the normal-mode device to
// restart into its bootloader, where feature 0x00D0 takes the firmware.
#pragma once

#include "devio/byte.h"

namespace devio {

class IFeature00c2DFUControl {
 public:
  static constexpr int kId = 0x00C2;

  class ConfigReport {
   public:
    virtual void onConfigReport(unsigned /*swid*/, unsigned short /*value*/) {}
    virtual ~ConfigReport() = default;
  };

  virtual ~IFeature00c2DFUControl() = default;
  // Bit 0 of result byte 2.
  virtual bool GetDFUState(bool* flag) = 0;
  // The device answers, then leaves and comes back under its bootloader product id.
  virtual bool EnterDFU(Byte enter, Byte arg) = 0;
};

}  // namespace devio
