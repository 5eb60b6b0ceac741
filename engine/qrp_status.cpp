/*
 * Turns the channel's status codes into log text and API statuses. A non-negative code indexes the
 * device's own error names, where 0 and anything past the table fall back to the unknown text. A
 * negative code indexes the channel's names.
 */
#include "engine/qrp_status.h"

#include <iterator>

#include "engine/engine_log.h"

namespace engine {

const char* QrpStatusText(int code) {
  static constexpr const char* kDevice[] = {
      "QRP Status Unknown",       "QRP_ERR_INVALID_SUBID", "QRP_ERR_INVALID_ADDRESS",
      "QRP_ERR_INVALID_VALUE",    "QRP_ERR_CONNECT_FAIL",  "QRP_ERR_TOO_MANY_DEVICES",
      "QRP_ERR_ALREADY_EXISTS",   "QRP_ERR_BUZY",          "QRP_ERR_UNKNOWN_DEVICE",
      "QRP_ERR_RESOURCE_ERROR",   "QRP_ERR_CONTEXT_ERROR", "QRP_ERR_INVALID_PARAMETER",
      "QRP_ERR_INVALID_PIN_CODE",
  };
  static constexpr const char* kChannel[] = {
      "QRP_ERR_UNKNOWN",    "QRP_ERR_NOT_RESPONDING",  "QRP_ERR_DEVICE_REMOVAL",
      "QRP_ERR_IO_FAILED",  "QRP_ERR_CONTENTION",      "QRP_ERR_LOW_RESSOURCES",
      "QRP_ERR_COLLECTION", "QRP_ERR_DEVICE_STOPPING", "QRP_ERR_LINK_LOSS",
  };
  // The device table has 13 entries, so 12 reads "QRP_ERR_INVALID_PIN_CODE", and 253 falls through
  // to the unknown text.
  if (code >= 0 && code < static_cast<int>(std::size(kDevice))) return kDevice[code];
  // For example, -5 reads kChannel[4], "QRP_ERR_CONTENTION", and -9 reads the last entry; -10
  // fails the bound.
  if (code < 0 && -code <= static_cast<int>(std::size(kChannel))) return kChannel[-code - 1];
  return "QRP Status Unknown";
}

ROVASTATUS MapQrpStatus(int code) {
  if (code != 0 && code != qrp::kErrInvalidAddress && code != qrp::kErrInvalidValue) {
    Log(kLogWarning, "QRP TEMP LOG ---- Error detected : [%s] ---- QRP", QrpStatusText(code));
  }
  switch (code) {
    case qrp::kSuccess:
      return ROVA_SUCCESS;
    case qrp::kErrTooManyDevices:
      return ROVA_TOO_MANY_DEVICES;
    case qrp::kErrLinkLoss:
      return ROVA_LINK_LOSS;
    default:
      return ROVA_DEVICE_ERROR;
  }
}

}  // namespace engine
