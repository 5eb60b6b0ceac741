// One feature of a Qorp 2.0 device, as the application sees it. The implementing object
// (Feature) also produces FeatureReport: the device's notifications for this feature and
// the answers other programs received from it.
#pragma once

#include <memory>
#include <vector>

#include "devio/byte.h"

namespace devio {

class Feature;
class IDevice;

class IFeature {
 public:
  using Params = std::vector<Byte>;

  class FeatureReport {
   public:
    virtual void onFeatureReport(int /*function*/, const std::vector<Byte>& /*payload*/) {}
    virtual void onUnexpectedResponse(unsigned /*function*/, unsigned /*swid*/,
                                      const std::vector<Byte>& /*payload*/) {}
    virtual ~FeatureReport() = default;
  };

  virtual ~IFeature() = default;
  virtual int id() = 0;
  virtual bool sendFeatureCommandWithoutResponse(int function, const Params& params) = 0;
  // `result` receives the answer's payload (bytes 4 onwards).
  virtual bool sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                                  int use_cache) = 0;
  virtual bool sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                                  int use_cache, std::vector<unsigned> compare_positions) = 0;
  virtual bool configured() = 0;
  virtual bool pending_registered() = 0;
  virtual std::shared_ptr<IDevice> device() = 0;
  virtual bool obsolete() = 0;
  virtual bool hidden() = 0;
  virtual bool engineering() = 0;
  virtual Byte index() = 0;
  virtual int version() = 0;
  virtual std::shared_ptr<Feature> self() = 0;
};

}  // namespace devio
