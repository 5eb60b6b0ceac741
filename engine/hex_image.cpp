/*
 * Parses an Intel HEX image in one pass with a private Reader. run() splits the text into lines,
 * readRecord() decodes and checks the record after each ':', and addData() keeps the data records
 * that lie whole inside the window. After the end-of-file record, run() refuses overlapping writes
 * inside the window and, for the RAM buffer, checks how the kept lines group. checkHex() runs the
 * same reader without a window, so it checks every record but keeps no lines and checks no
 * overlap.
 */
#include "engine/hex_image.h"

#include <algorithm>
#include <string_view>

namespace engine {
namespace {

enum RecordType : uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kExtendedLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// The longest record: 255 data bytes.
constexpr size_t kMaxRecordBytes = 1 + 2 + 1 + 255 + 1;

// Value of one hexadecimal digit of either case; -1 for anything else, including a blank inside a
// record.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// One pass over one image: the read position, the line count, the current upper address, the
// ranges written inside the window and the result being built.
class Reader {
 public:
  Reader(std::span<const uint8_t> image, const MemoryWindow* window, LineGrouping grouping)
      : text_(reinterpret_cast<const char*>(image.data()), image.size()),
        window_(window),
        grouping_(grouping) {}

  HexFilterResult run() {
    bool ended = false;
    // The loop ends at the end-of-file record, so whatever follows it is never read.
    while (!ended && pos_ < text_.size()) {
      const std::string_view line = nextLine();
      const size_t colon = line.find(':');
      // Text before the first ':' is ignored, and a line without one only advances the line count.
      if (colon == std::string_view::npos) continue;
      if (!readRecord(line.substr(colon + 1), ended)) return fail();
    }
    if (!ended) {
      error_ = "no end-of-file record";
      return fail();
    }
    if (!checkNothingWrittenTwice()) return fail();
    if (window_ != nullptr) {
      if (result_.lines.empty()) {
        error_ = "no data line inside the memory window";
        return fail();
      }
      if (grouping_ == LineGrouping::RamBuffer && !checkGroups()) return fail();
    }
    return std::move(result_);
  }

 private:
  // CR LF is consumed as one break. lineNumber_ counts every text line, skipped ones too, so
  // messages name lines as the file numbers them.
  std::string_view nextLine() {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') ++end;
    const std::string_view line = text_.substr(pos_, end - pos_);
    if (end < text_.size() && text_[end] == '\r') ++end;
    if (end < text_.size() && text_[end] == '\n') ++end;
    pos_ = end;
    ++lineNumber_;
    return line;
  }

  // Only trailing blanks are trimmed; a leading blank fails as a non-digit. Example ':00000001FF'
  // gives the bytes 00 00 00 01 FF. Its length is 0, so the count must be 0 + 5, and the bytes sum
  // to 0x100, which wraps to 0, so the checksum holds.
  bool readRecord(std::string_view record, bool& ended) {
    while (!record.empty() && isBlank(record.back())) record.remove_suffix(1);
    if (record.size() % 2 != 0) return lineError("odd number of hexadecimal digits");
    const size_t count = record.size() / 2;
    if (count < 5) return lineError("record cut short");
    if (count > kMaxRecordBytes) return lineError("record longer than its byte count allows");
    std::array<uint8_t, kMaxRecordBytes> bytes{};
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
      const int high = hexDigit(record[2 * i]);
      const int low = hexDigit(record[2 * i + 1]);
      if (high < 0 || low < 0) return lineError("character that is not a hexadecimal digit");
      bytes[i] = static_cast<uint8_t>(high << 4 | low);
      sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    const size_t length = bytes[0];
    if (count < length + 5) return lineError("byte count runs past the end of the line");
    if (count > length + 5) return lineError("more digits than the byte count says");
    if (sum != 0) return lineError("checksum does not match");

    // The offset is big-endian and is added to base_, which the latest extended-address record
    // set; the data starts at byte 4.
    const uint16_t offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    const uint8_t type = bytes[3];
    const uint8_t* data = bytes.data() + 4;
    auto word = [data](size_t at) { return static_cast<uint32_t>(data[at] << 8 | data[at + 1]); };
    switch (type) {
      case kData:
        return addData(offset, data, length);
      case kEndOfFile:
        if (length != 0) return lineError("end-of-file record with data");
        ended = true;
        return true;
      case kExtendedSegmentAddress:
        if (length != 2) return lineError("extended segment address record not 2 bytes long");
        // For example 0x1000 gives the base 0x10000.
        base_ = word(0) << 4;
        return true;
      case kExtendedLinearAddress:
        if (length != 2) return lineError("extended linear address record not 2 bytes long");
        // For example 0x0800 gives the base 0x08000000.
        base_ = word(0) << 16;
        return true;
      case kStartSegmentAddress:
      case kStartLinearAddress:
        if (length != 4) return lineError("start address record not 4 bytes long");
        // The first word goes above the second; a later start record replaces an earlier one.
        result_.startAddress = word(0) << 16 | word(2);
        return true;
      default:
        return lineError("unknown record type " + std::to_string(type));
    }
  }

  bool addData(uint16_t offset, const uint8_t* data, size_t length) {
    // The frame limit is checked before the window, so an oversized record anywhere fails the
    // whole image, in checkHex() as well.
    if (length > kDataLineCapacity) {
      return lineError("data record of " + std::to_string(length) + " bytes, more than the " +
                       std::to_string(kDataLineCapacity) + " a frame carries");
    }
    if (length == 0) return true;
    // 64-bit: an upper address near 4 GB plus the offset and length cannot wrap.
    const uint64_t first = uint64_t{base_} + offset;
    const uint64_t last = first + length - 1;
    // A record starting below the window or ending past it is skipped whole. Inside the window the
    // address is at most the 16-bit window end, so the narrowing below keeps it.
    if (window_ == nullptr || first < window_->start || last > window_->end) return true;
    written_.push_back({first, last, lineNumber_});
    DataLine line;
    line.length = static_cast<uint8_t>(length);
    line.address = static_cast<uint16_t>(first);
    std::copy(data, data + length, line.data.begin());
    result_.lines.push_back(line);
    return true;
  }

  // Flash bits can only be cleared between erases: a byte programmed twice holds the AND of
  // both, which is neither. Only the lines inside the window are programmed.
  bool checkNothingWrittenTwice() {
    std::sort(written_.begin(), written_.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    for (size_t i = 1; i < written_.size(); ++i) {
      if (written_[i].first > written_[i - 1].last) continue;
      const size_t later = std::max(written_[i].line, written_[i - 1].line);
      const size_t earlier = std::min(written_[i].line, written_[i - 1].line);
      error_ = "line " + std::to_string(later) + ": data at " + hex8(written_[i].first) +
               " written before, on line " + std::to_string(earlier);
      return false;
    }
    return true;
  }

  // lines[i - i % 8] is the first line of i's group of eight, and each later line must sit 16
  // bytes per position past it. Example: a group starting at 0x2000 expects its fourth line (i % 8
  // == 3) at 0x2030. Nothing ties one group's address to the next group's.
  bool checkGroups() {
    const std::vector<DataLine>& lines = result_.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      const DataLine& line = lines[i];
      const DataLine& first = lines[i - i % kRamBufferLines];
      if (line.length != kRamBufferLineSize) {
        error_ = "data line at " + hex4(line.address) + " holds " + std::to_string(line.length) +
                 " bytes; the RAM buffer takes lines of 16";
        return false;
      }
      // The buffer is programmed at its group's first address, which the bootloader takes
      // only on a 16-byte boundary.
      if (line.address % kRamBufferLineSize != 0) {
        error_ = "data line at " + hex4(line.address) + " is not on a 16-byte boundary";
        return false;
      }
      const uint32_t expected = first.address + (i % kRamBufferLines) * kRamBufferLineSize;
      if (line.address != expected) {
        error_ = "data line at " + hex4(line.address) + " does not follow the line before it (" +
                 hex4(static_cast<uint16_t>(expected)) + " expected) inside a group of eight";
        return false;
      }
    }
    return true;
  }

  // Writes the digits from the least significant into the last places after '0x', so hex4(0x1A)
  // gives '0x001A'.
  static std::string hexDigits(uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x" + std::string(static_cast<size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) {
      text[static_cast<size_t>(1 + digits - i)] = kDigits[(value >> (4 * i)) & 0xF];
    }
    return text;
  }
  static std::string hex4(uint16_t value) { return hexDigits(value, 4); }
  static std::string hex8(uint64_t value) { return hexDigits(value, 8); }

  bool lineError(const std::string& what) {
    error_ = "line " + std::to_string(lineNumber_) + ": " + what;
    return false;
  }

  // A fresh result, so no lines or start address read before the failure are returned.
  HexFilterResult fail() {
    HexFilterResult failed;
    failed.status = ROVA_RESOURCE_ERROR;
    failed.error = error_;
    return failed;
  }

  std::string_view text_;
  const MemoryWindow* window_;
  LineGrouping grouping_;
  size_t pos_ = 0;
  size_t lineNumber_ = 0;
  uint32_t base_ = 0;
  // Every address range a data record writes, with its line.
  struct Range {
    uint64_t first;
    uint64_t last;
    size_t line;
  };
  std::vector<Range> written_;
  std::string error_;
  HexFilterResult result_;
};

}  // namespace

HexFilterResult checkHex(std::span<const uint8_t> image) {
  return Reader(image, nullptr, LineGrouping::None).run();
}

HexFilterResult filterHex(std::span<const uint8_t> image, const MemoryWindow& window,
                          LineGrouping grouping) {
  return Reader(image, &window, grouping).run();
}

}  // namespace engine
