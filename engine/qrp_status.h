// Status codes of the register command channel: 1 to 12 are the device's own error codes,
// the negative ones the channel's, 253 a command cut short by the channel stopping.
#pragma once

#include "engine/rova_api.h"

namespace engine {

namespace qrp {
inline constexpr int kSuccess = 0;
inline constexpr int kErrInvalidSubId = 1;
inline constexpr int kErrInvalidAddress = 2;
inline constexpr int kErrInvalidValue = 3;
inline constexpr int kErrConnectFail = 4;
inline constexpr int kErrTooManyDevices = 5;
inline constexpr int kErrAlreadyExists = 6;
inline constexpr int kErrBusy = 7;
inline constexpr int kErrUnknownDevice = 8;
inline constexpr int kErrResourceError = 9;
inline constexpr int kErrContextError = 10;
inline constexpr int kErrInvalidParameter = 11;
inline constexpr int kErrInvalidPinCode = 12;
inline constexpr int kErrUnknown = -1;
inline constexpr int kErrNotResponding = -2;
inline constexpr int kErrDeviceRemoval = -3;
inline constexpr int kErrIoFailed = -4;
inline constexpr int kErrContention = -5;
inline constexpr int kErrLowResources = -6;
inline constexpr int kErrCollection = -7;
inline constexpr int kErrDeviceStopping = -8;
inline constexpr int kErrLinkLoss = -9;
inline constexpr int kChannelStopped = 253;
}  // namespace qrp

// "QRP_ERR_BUZY" and the others; "QRP Status Unknown" for 0 and unknown codes.
const char* QrpStatusText(int code);

// The API status of a channel code: 0 → 0, 5 → 9, -9 → 10, anything else → 8. Every code but
// 0, 2 and 3 is also logged as an error.
ROVASTATUS MapQrpStatus(int code);

}  // namespace engine
