// What arvex-device-info prints for one device.
#pragma once

#include <cstdio>

#include "devio/idevice.h"

namespace device_info {

// The device's identity and its features, one per line; with `details`, a few settings read
// from the features that hold them. False when its features could not be read.
bool describe(devio::IDevice& device, bool details, std::FILE* out);

}  // namespace device_info
