// A report descriptor comes from the device. Whatever it says, the capabilities we derive
// must hold together: a range never runs backwards, the data indices are the ones the
// capabilities name, and no report is longer than a hidraw node can deliver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/src/linux/hid_linux_descriptor.h"

namespace {

using namespace platform::hid;

template <class Cap>
uint64_t indicesOf(const std::vector<Cap>& caps) {
  uint64_t n = 0;
  for (const Cap& c : caps) {
    if (c.isRange && c.usageMax < c.usage) std::abort();
    if (!c.isRange && c.usageMax != c.usage) std::abort();
    n += c.isRange ? uint64_t{c.usageMax} - c.usage + 1 : 1;
  }
  return n;
}

void check(const std::vector<ValueCap>& values, const std::vector<ButtonCap>& buttons,
           uint16_t indices, uint16_t length) {
  const uint64_t expected = indicesOf(values) + indicesOf(buttons);
  if (indices != (expected > 0xFFFF ? 0xFFFF : expected)) std::abort();
  if (length > linux_hid::kMaxReportLength) std::abort();
  for (const ValueCap& v : values) {
    if (v.bitSize == 0 || v.reportCount == 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const linux_hid::ParsedDescriptor parsed = linux_hid::parseReportDescriptor(data, size);
  for (const Caps& c : parsed.collections) {
    check(c.inputValueCaps, c.inputButtonCaps, c.numberInputDataIndices, c.inputReportByteLength);
    check(c.outputValueCaps, c.outputButtonCaps, c.numberOutputDataIndices,
          c.outputReportByteLength);
    check(c.featureValueCaps, c.featureButtonCaps, c.numberFeatureDataIndices,
          c.featureReportByteLength);
    if (c.numberLinkCollectionNodes == 0) std::abort();
    (void)c.inputReportIds();
    (void)c.outputReportIds();
    (void)c.featureReportIds();
  }
  return 0;
}
