// Intel HEX images of receiver firmware, and the data lines a bootloader programs from them.
//
// An image is read record by record, each record within the text line that holds it (lines
// end with LF, CR LF or CR). Every record must be whole, in hexadecimal digits, with a
// matching checksum; the image must end with an end-of-file record. Extended-address
// records (02, 04) set the upper address of the data records that follow them, and
// start-address records (03, 05) name the entry point; only data records (00) become data
// lines. Lines without a ':' (blank lines, stray carriage returns) are ignored, and so is
// everything after the end-of-file record. No address inside the memory window may be
// written by two data records: flash that is not erased in between would keep the AND of
// both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/rova_api.h"

namespace engine {

// The data bytes one bootloader frame carries.
inline constexpr size_t kDataLineCapacity = 28;

// One data record that the bootloader programs: its byte count, its address inside the
// device's 16-bit memory space, and its data.
struct DataLine {
  uint8_t length = 0;
  uint16_t address = 0;
  std::array<uint8_t, kDataLineCapacity> data{};
};

// The memory the bootloader lets us program, as it reports it: start and end (inclusive),
// and its flash page size.
struct MemoryWindow {
  uint16_t start = 0;
  uint16_t end = 0;
  uint16_t pageSize = 0;
};

// How the protocol consumes the lines.
enum class LineGrouping {
  // One line per command: any line inside the window can be programmed.
  None,
  // The lines are copied eight at a time into a 128-byte RAM buffer at offsets 0, 16, ...,
  // 112, and the buffer is programmed at the address of the group's first line. Each group
  // of eight (the last may be shorter) must therefore be 16-byte lines at consecutive
  // addresses on 16-byte boundaries; an image with a gap, a short line or a line off the
  // boundary inside a group is refused.
  RamBuffer,
};

inline constexpr size_t kRamBufferLines = 8;
inline constexpr size_t kRamBufferLineSize = 16;

struct HexFilterResult {
  // ROVA_SUCCESS, or ROVA_RESOURCE_ERROR with `error` telling why (and where).
  ROVASTATUS status = ROVA_SUCCESS;
  std::string error;
  // The data lines inside the window, in file order; empty on failure.
  std::vector<DataLine> lines;
  // The entry point of a start-address record (03: segment << 16 | offset; 05: linear).
  std::optional<uint32_t> startAddress;
};

// Reads the image and checks its records without a window: what a package load can know
// before anything on the device is touched. `lines` stays empty.
HexFilterResult checkHex(std::span<const uint8_t> image);

// The data lines that lie whole inside `window`, in file order. Records below the window
// start or running past its end are left out, as the bootloader's own record and the
// address-0 records of other images are; nothing inside the window gives
// ROVA_RESOURCE_ERROR, and so does any malformed record or, with LineGrouping::RamBuffer, a
// group that the RAM buffer cannot carry.
HexFilterResult filterHex(std::span<const uint8_t> image, const MemoryWindow& window,
                          LineGrouping grouping);

// Progress of programming the lines: one percent every (lines / 100) lines written, up to
// 100 and never beyond it. Fewer than 100 lines report no progress.
class LineProgress {
 public:
  explicit LineProgress(size_t lines) : perPercent_(lines / 100), countdown_(perPercent_) {}

  // Counts one line written; the new percent when it moves on, else 0.
  int lineWritten() {
    if (perPercent_ == 0 || percent_ >= 100) return 0;
    if (--countdown_ > 0) return 0;
    countdown_ = perPercent_;
    return ++percent_;
  }
  int percent() const { return percent_; }

 private:
  size_t perPercent_;
  size_t countdown_;
  int percent_ = 0;
};

}  // namespace engine
