// Feature 0x00C0, the first generation of the DFU control: asks the device to restart
// into its bootloader.
#pragma once

namespace devio {

class IFeature00c0DFUControl {
 public:
  static constexpr int kId = 0x00C0;

  class ConfigReport {
   public:
    // Another program (or the device, swid 0) sent function 1 with this value.
    virtual void onConfigReport(unsigned /*swid*/, unsigned short /*value*/) {}
    virtual ~ConfigReport() = default;
  };

  virtual ~IFeature00c0DFUControl() = default;
  virtual bool EnterDFU() = 0;
};

}  // namespace devio
