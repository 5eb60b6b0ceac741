// Our parser of HID report descriptors: turns the item stream of one hidraw node into the
// capabilities of each of its top-level collections, counted the way Windows counts them
// (report lengths include the report-id byte, even when the device uses no report ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hid.h"

namespace platform::hid::linux_hid {

// The longest report a hidraw node delivers (4096 data bytes) with its report-id byte. A
// descriptor may declare longer reports, but none can ever arrive, so no report length is
// taken beyond this, and no report is padded beyond it.
inline constexpr uint16_t kMaxReportLength = 4096 + 1;

struct ParsedDescriptor {
  // True when the descriptor declares report ids; then every report on the wire starts
  // with its id, otherwise no report carries one.
  bool usesReportIds = false;
  // One entry per top-level collection, in descriptor order.
  std::vector<Caps> collections;
};

// Never fails: a truncated or garbled descriptor yields what could be read before the fault.
ParsedDescriptor parseReportDescriptor(const uint8_t* data, size_t size);
inline ParsedDescriptor parseReportDescriptor(const std::vector<uint8_t>& bytes) {
  return parseReportDescriptor(bytes.data(), bytes.size());
}

}  // namespace platform::hid::linux_hid
