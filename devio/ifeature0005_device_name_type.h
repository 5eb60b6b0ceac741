// Feature 0x0005: the device's marketing name and its type.
#pragma once

#include <string>

#include "devio/byte.h"

namespace devio {

class IFeature0005DeviceNameType {
 public:
  static constexpr int kId = 0x0005;
  virtual ~IFeature0005DeviceNameType() = default;
  // The length of the name in characters.
  virtual bool GetCount(int* count) = 0;
  // The whole name, read in chunks once and then remembered.
  virtual bool GetDeviceName(std::string* name) = 0;
  virtual bool GetDeviceNameChunk(int offset, std::string* chunk) = 0;
  virtual bool GetDeviceType(int* type) = 0;
  virtual bool GetDeviceType(Byte* type) = 0;
};

}  // namespace devio
