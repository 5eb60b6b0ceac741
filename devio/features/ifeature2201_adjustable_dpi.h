// Feature 0x2201: the resolution of the device's sensors, in dots per inch.
#pragma once

#include <cstdint>
#include <vector>

#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature2201AdjustableDPI : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x2201;
  using Op = catalogue::Ops2201;

  ~IFeature2201AdjustableDPI() override = default;
  virtual bool GetSensorCount(int* count) = 0;
  // The resolutions the sensor offers (a range is its ends, with `step` between values; 0
  // when the device lists single values). Through Call: the list in Answer::list, the step
  // after the sensor in Answer::numbers.
  virtual bool GetSensorDPIList(std::vector<uint16_t>* list, int* step, int sensor) = 0;
  virtual bool GetSensorDPI(int* dpi, int sensor) = 0;
  // The same from bytes 3-4 of the answer (zero when the answer stops earlier).
  virtual bool GetSensorDPI2(int* dpi, int sensor) = 0;
  virtual bool SetSensorDPI(int dpi, int sensor) = 0;
  // SetSensorDPI with the resolution brought into the sensor's list: raised to its first
  // value, lowered to its last.
  virtual bool SetSensorDPIInRange(int dpi, int sensor) = 0;
};

}  // namespace devio
