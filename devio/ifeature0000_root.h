// Feature 0x0000: maps feature ids to indexes and answers the protocol check.
#pragma once

#include "devio/byte.h"

namespace devio {

class IFeature0000Root {
 public:
  static constexpr int kId = 0x0000;
  virtual ~IFeature0000Root() = default;
  // Index 0 means the device does not have the feature (not an error).
  virtual bool GetFeature(int featureId, Byte* featureIndex, bool* obsolete, bool* hidden,
                          bool* engineering, int* version, int use_cache) = 0;
  virtual bool GetProtocolVersion(Byte ping_sent, int* protocol, int* targetsw,
                                  Byte* ping_received) = 0;
  // The first call asks the device; later calls answer from memory.
  virtual bool TargetSw(int* protocol, int* targetsw) = 0;
  // PingMismatch when the answer echoes another byte.
  virtual bool Ping(Byte value) = 0;
};

}  // namespace devio
