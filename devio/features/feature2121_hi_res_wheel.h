/*
 * Declares the high-resolution wheel feature as a catalogue feature with three Producer bases, one
 * per report kind: wheel movement, ratchet switch and setting change. Each produce call in raise
 * names its base explicitly because the inherited produce would otherwise be ambiguous. Operations
 * 1 to 6 implement the interface, and raise is the only protected hook overridden.
 */
#pragma once

#include "devio/features/catalogue_feature.h"
#include "devio/features/ifeature2121_hi_res_wheel.h"

namespace devio {

class Feature2121HiResWheel : public CatalogueFeature,
                              public IFeature2121HiResWheel,
                              public Producer<IFeature2121HiResWheel::RatchetSwitch>,
                              public Producer<IFeature2121HiResWheel::Report>,
                              public Producer<IFeature2121HiResWheel::SettingChange> {
 public:
  Feature2121HiResWheel(Byte index, std::weak_ptr<IDevice> device);

  bool Operation1(int* value, bool* flag0, bool* flag1, bool* flag2, bool* flag3) override;
  bool Operation2(bool* flag0, bool* flag1, bool* flag2, int* value1) override;
  bool Operation3(bool* flag0, bool* flag1, bool* flag2, int* value1, int* value2) override;
  bool Operation4(bool flag0, bool flag1, int value1, int value2, bool* outFlag0, bool* outFlag1,
                  int* outValue1, int* outValue2) override;
  bool Operation5(bool flag0, bool flag1, bool flag2, int value1, int value2, bool* outFlag0,
                  bool* outFlag1, bool* outFlag2, int* outValue1, int* outValue2) override;
  bool Operation6(bool* flag) override;

 protected:
  void raise(const catalogue::EventSpec& event, unsigned swid,
             const catalogue::Answer& values) override;
};

}  // namespace devio
