// Feature 0x2121: the high-resolution wheel: its capabilities, its mode (three flags and
// two values), the ratchet switch, and wheel movements diverted to host software.
#pragma once

#include <cstdint>

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2121HiResWheel : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2121;
  using Op = catalogue::Ops2121;

  class RatchetSwitch {
   public:
    virtual void onRatchetSwitch(bool /*state*/) {}
    virtual ~RatchetSwitch() = default;
  };
  class Report {
   public:
    virtual void onWheelMovement(int /*value*/, bool /*flag*/, int16_t /*delta1*/,
                                 int16_t /*delta2*/) {}
    virtual ~Report() = default;
  };
  class SettingChange {
   public:
    // Another program set the mode.
    virtual void onSettingChange(unsigned /*swid*/, bool /*flag0*/, bool /*flag1*/, bool /*flag2*/,
                                 int /*value1*/, int /*value2*/) {}
    virtual ~SettingChange() = default;
  };

  ~IFeature2121HiResWheel() override = default;
  // Every out-value may be omitted (nullptr).
  virtual bool Operation1(int* value, bool* flag0, bool* flag1, bool* flag2, bool* flag3) = 0;
  virtual bool Operation2(bool* flag0, bool* flag1, bool* flag2, int* value1) = 0;
  virtual bool Operation3(bool* flag0, bool* flag1, bool* flag2, int* value1, int* value2) = 0;
  // Operation 5 with the third flag 0, and without its third out-value.
  virtual bool Operation4(bool flag0, bool flag1, int value1, int value2, bool* outFlag0,
                          bool* outFlag1, int* outValue1, int* outValue2) = 0;
  // The shared setting: claims the device's configuration; the answer is read back into the
  // out-values.
  virtual bool Operation5(bool flag0, bool flag1, bool flag2, int value1, int value2,
                          bool* outFlag0, bool* outFlag1, bool* outFlag2, int* outValue1,
                          int* outValue2) = 0;
  virtual bool Operation6(bool* flag) = 0;
};

}  // namespace devio
