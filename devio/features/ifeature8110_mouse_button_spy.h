// Feature 0x8110: lets host software watch the mouse's buttons.
#pragma once

#include <cstdint>
#include <vector>

#include "devio/byte.h"
#include "devio/features/catalogue_ops.h"
#include "devio/features/icatalogue_feature.h"

namespace devio {

class IFeature8110MouseButtonSpy : public virtual ICatalogueFeature {
 public:
  static constexpr int kId = 0x8110;
  using Op = catalogue::Ops8110;

  class Report {
   public:
    virtual void onButtonReport(uint16_t /*buttons*/) {}
    virtual ~Report() = default;
  };

  ~IFeature8110MouseButtonSpy() override = default;
  // Fails unsent without a place for the result.
  virtual bool Operation1(int* value) = 0;
  virtual bool Operation2() = 0;
  virtual bool Operation3() = 0;
  // 16 bytes.
  virtual bool Operation4(std::vector<Byte>* bytes) = 0;
  // Sends 16 bytes: the given ones (at most 16), then for every further position i the value i.
  virtual bool Operation5(const std::vector<Byte>& bytes) = 0;
};

}  // namespace devio
