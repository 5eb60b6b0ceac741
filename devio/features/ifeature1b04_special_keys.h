// Feature 0x1B04: the device's special keys and buttons (controls): what each is, and
// whether its presses are diverted to host software or remapped to another control.
#pragma once

#include <cstdint>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature1B04SpecialKeys : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x1B04;
  using Op = catalogue::Ops1B04;

  struct ControlInfo {
    uint16_t controlId = 0;  // bytes 0-1
    uint16_t second = 0;     // bytes 2-3
    Byte bytes[5] = {};      // bytes 4 to 8 (0 when the answer stops earlier)
  };

  class KeyReport {
   public:
    // Another program changed a control's reporting.
    virtual void OnKeyDiverted(unsigned /*swid*/, uint16_t /*control*/, bool /*diverted*/,
                               bool /*second*/, uint16_t /*remap*/) {}
    // The diverted controls pressed now (four entries, 0 for none).
    virtual void onKeyChange(const std::vector<uint16_t>& /*controls*/) {}
    virtual ~KeyReport() = default;
  };
  class RawXYReport {
   public:
    virtual void onRawXY(int16_t /*x*/, int16_t /*y*/) {}
    virtual ~RawXYReport() = default;
  };

  ~IFeature1B04SpecialKeys() override = default;
  virtual bool Operation1(int* count) = 0;
  virtual bool Operation2(int index, ControlInfo* info) = 0;
  virtual bool Operation3(uint16_t controlId, int* reporting, uint16_t* remap) = 0;
  // A shared setting: kept while the device is away and sent when it is back.
  virtual bool SetCtrlIdReportingNow(uint16_t controlId, int reporting, uint16_t remap) = 0;
};

}  // namespace devio
