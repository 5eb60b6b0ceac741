// The constant texts of status and event codes.
#include <iterator>

#include "engine/rova_api.h"

namespace {

// Indexed by status code, so entry n must stay the text of code n; Rova_ErrorToString bounds its
// lookup by this table's size.
constexpr const char* kStatusTexts[] = {
    "Success",           "Invalid Param",  "Invalid Handle",
    "Not Supported",     "No FW Update",   "Negative answer",
    "Positive answer",   "Low Battery",    "Device Error",
    "Too many devices",  "Link Loss",      "Resource Error",
    "Generic DFU Error", "Critical error", "A DFU is in progress",
};

constexpr const char* kEventTexts[] = {
    "DEVICE ARRIVAL", "DEVICE REMOVAL",    "ENUMERATION COMPLETE", "WIRELESS STATUS",
    "DFU PROGRESS",   "DFU BATTERY CHECK", "DFU STATUS CHANGED",   "BATTERY STATUS",
    "USER ACTIVITY",  "DEVICE POWER UP",   "DFU MILESTONE",        "PAIRING STATUS",
};

}  // namespace

extern "C" const char* Rova_ErrorToString(ROVASTATUS status) {
  // A negative or too-large code gets a fixed text instead of reading past the table: with these
  // fifteen entries, code 15 is already out of range.
  if (status < 0 || status >= static_cast<ROVASTATUS>(std::size(kStatusTexts))) {
    return "Rova_ErrorToString needs to be updated";
  }
  return kStatusTexts[status];
}

extern "C" const char* Rova_EventToString(ROVA_EVENT event) {
  if (event < 0 || event >= static_cast<ROVA_EVENT>(std::size(kEventTexts))) {
    return "Rova_EventToString needs to be updated";
  }
  return kEventTexts[event];
}
