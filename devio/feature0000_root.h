/*
 * Declares the root feature: Feature plus the four root calls, and a mutex-guarded copy of the
 * protocol and target-software values that TargetSw fills on its first success.
 */
#pragma once

#include <mutex>

#include "devio/feature.h"
#include "devio/ifeature0000_root.h"

namespace devio {

class Feature0000Root : public Feature, public IFeature0000Root {
 public:
  Feature0000Root(Byte index, std::weak_ptr<IDevice> device);

  bool GetFeature(int featureId, Byte* featureIndex, bool* obsolete, bool* hidden,
                  bool* engineering, int* version, int use_cache) override;
  bool GetProtocolVersion(Byte ping_sent, int* protocol, int* targetsw,
                          Byte* ping_received) override;
  bool TargetSw(int* protocol, int* targetsw) override;
  bool Ping(Byte value) override;

 private:
  std::mutex target_mutex_;
  bool target_known_ = false;
  int protocol_ = 0;
  int targetsw_ = 0;
};

}  // namespace devio
