/*
 * Builds the capabilities of a vendor collection whose input and output reports share one report
 * id and length, each described by a single value capability of 8-bit fields.
 */
#include "sim/hid/sim_device.h"

namespace sim {

platform::hid::Caps vendorCollection(uint16_t usagePage, uint16_t usage, uint8_t reportId,
                                     uint16_t reportLength) {
  platform::hid::Caps caps;
  caps.usagePage = usagePage;
  caps.usage = usage;
  caps.inputReportByteLength = reportLength;
  caps.outputReportByteLength = reportLength;
  caps.numberInputDataIndices = 1;
  caps.numberOutputDataIndices = 1;
  platform::hid::ValueCap value;
  value.reportId = reportId;
  value.usagePage = usagePage;
  value.usage = usage;
  value.bitSize = 8;
  // One byte of reportLength is the report id, so a length of 20 gives 19 one-byte values.
  value.reportCount = static_cast<uint16_t>(reportLength - 1);
  caps.inputValueCaps.push_back(value);
  caps.outputValueCaps.push_back(value);
  return caps;
}

}  // namespace sim
