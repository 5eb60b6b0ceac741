/*
 * Declares the name and type feature; the name is fetched once and kept for later calls.
 */
#pragma once

#include <mutex>

#include "devio/feature.h"
#include "devio/ifeature0005_device_name_type.h"

namespace devio {

class Feature0005DeviceNameType : public Feature, public IFeature0005DeviceNameType {
 public:
  Feature0005DeviceNameType(Byte index, std::weak_ptr<IDevice> device);

  bool GetCount(int* count) override;
  bool GetDeviceName(std::string* name) override;
  bool GetDeviceNameChunk(int offset, std::string* chunk) override;
  bool GetDeviceType(int* type) override;
  bool GetDeviceType(Byte* type) override;

 private:
  std::mutex name_mutex_;
  // Set only after a full name has been collected into name_.
  bool name_known_ = false;
  std::string name_;
};

}  // namespace devio
