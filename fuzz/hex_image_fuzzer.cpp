// A receiver image read from a firmware folder (or a forced file) is outside input. What the
// reader keeps must be what a bootloader can program: whole lines inside the window, no
// longer than a frame carries, in groups the RAM buffer takes; and a file the structure
// check accepts is judged the same way by the filter.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "engine/hex_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  engine::MemoryWindow window;
  window.start = in.ConsumeIntegral<uint16_t>();
  window.end = in.ConsumeIntegral<uint16_t>();
  window.pageSize = in.ConsumeIntegral<uint16_t>();
  const bool ramBuffer = in.ConsumeBool();
  const std::vector<uint8_t> image = in.ConsumeRemainingBytes<uint8_t>();

  const engine::HexFilterResult checked = engine::checkHex(image);
  if (!checked.lines.empty()) std::abort();
  if ((checked.status == ROVA_SUCCESS) != checked.error.empty()) std::abort();

  const auto grouping = ramBuffer ? engine::LineGrouping::RamBuffer : engine::LineGrouping::None;
  const engine::HexFilterResult filtered = engine::filterHex(image, window, grouping);
  if (filtered.status != ROVA_SUCCESS) {
    if (!filtered.lines.empty() || filtered.error.empty()) std::abort();
    return 0;
  }
  // Anything the filter takes has a sound structure.
  if (checked.status != ROVA_SUCCESS) std::abort();
  if (filtered.lines.empty()) std::abort();
  for (size_t i = 0; i < filtered.lines.size(); ++i) {
    const engine::DataLine& line = filtered.lines[i];
    if (line.length == 0 || line.length > engine::kDataLineCapacity) std::abort();
    if (line.address < window.start) std::abort();
    if (uint32_t{line.address} + line.length - 1 > window.end) std::abort();
    if (ramBuffer) {
      const size_t first = i - i % engine::kRamBufferLines;
      if (line.length != engine::kRamBufferLineSize) std::abort();
      if (line.address !=
          filtered.lines[first].address + (i - first) * engine::kRamBufferLineSize) {
        std::abort();
      }
    }
  }
  engine::LineProgress progress(filtered.lines.size());
  int last = 0;
  for (size_t i = 0; i < filtered.lines.size(); ++i) {
    if (int p = progress.lineWritten(); p != 0) {
      if (p != last + 1 || p > 100) std::abort();
      last = p;
    }
  }
  return 0;
}
