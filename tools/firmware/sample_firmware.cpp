/*
 * Builds the sample firmware images and reads them back. A mouse container is a byte vector with a
 * tagged header block, a BCD version at the start of the next block, pseudo-random filler and a
 * big-endian CRC-32 over its whole data blocks. A receiver flash window ends in a trailer whose
 * CRC also counts erased bytes below the image start. makeReceiverHex turns that window into Intel
 * HEX lines, and receiverVersionOf checks a window's marker and CRC before returning its version.
 * crc32Of is shared by all of them, so writer and reader agree on zlib's CRC-32.
 */
#include "tools/firmware/sample_firmware.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sample_firmware {
namespace {

// Packs the two lowest decimal digits into one byte, tens in the high nibble: 21 gives 0x21, and
// 123 gives 0x23 because the hundreds are dropped.
uint8_t bcd(unsigned value) {
  return static_cast<uint8_t>(((value / 10) % 10) << 4 | value % 10);
}

// Most significant byte first: 0x12345678 is stored as 12 34 56 78.
void putBigEndian32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Deterministic filler that does not look like erased flash, so a lost or misplaced block
// always changes the CRC.
class Filler {
 public:
  // An xorshift state of zero would stay zero forever, so a zero seed is replaced by a fixed
  // non-zero one.
  explicit Filler(uint32_t seed) : state_(seed == 0 ? 0x2545F491u : seed) {}
  uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Returns a middle byte of the state rather than its lowest bits.
    return static_cast<uint8_t>(state_ >> 11);
  }

 private:
  uint32_t state_;
};

// Seeds from the CRC-32 of the text, so the same tag always gives the same filler and different
// tags usually give different filler.
uint32_t seedOf(std::string_view text) {
  return crc32Of({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Accepts one to four characters that are all decimal digits, with a value of at most limit, so
// "0099" passes with a limit of 99. A sign, a space or trailing text fails the end check.
bool parseField(std::string_view text, unsigned limit, unsigned& out) {
  if (text.empty() || text.size() > 4) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out <= limit;
}

// Writes one Intel HEX record: ':' then the byte count, the 16-bit address high byte first, the
// type, the data and a checksum, each as two upper-case hex digits.
void appendRecord(std::string& hex, uint8_t type, uint16_t address, std::span<const uint8_t> data,
                  const std::string& lineEnd) {
  char field[3];
  auto put = [&](uint8_t byte) {
    std::snprintf(field, sizeof field, "%02X", byte);
    hex += field;
  };
  // The count is taken as one byte, so data longer than 255 bytes would not be described
  // correctly.
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  hex += ':';
  put(static_cast<uint8_t>(data.size()));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address));
  put(type);
  for (uint8_t byte : data) {
    put(byte);
    sum = static_cast<uint8_t>(sum + byte);
  }
  // Two's complement, so all record bytes including the checksum add up to 0 modulo 256. The
  // end-of-file record has count 0, address 0 and type 1, so its sum is 1 and the record is
  // ":00000001FF".
  put(static_cast<uint8_t>(0x100 - sum));
  hex += lineEnd;
}

}  // namespace

uint32_t crc32Of(std::span<const uint8_t> bytes) {
  // Starts from zlib's initial CRC, so an empty span yields that value unchanged.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt; feed large spans in pieces.
  while (!bytes.empty()) {
    // zlib takes lengths as uInt, so the span is fed in pieces of at most 2^30 bytes.
    size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(piece));
    bytes = bytes.subspan(piece);
  }
  return static_cast<uint32_t>(crc);
}

std::optional<MouseVersion> parseMouseVersion(std::string_view text) {
  size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  MouseVersion version;
  if (!parseField(text.substr(0, first), 99, version.major) ||
      !parseField(text.substr(first + 1, second - first - 1), 99, version.minor) ||
      !parseField(text.substr(second + 1), 9999, version.build)) {
    return std::nullopt;
  }
  return version;
}

// Plain decimal without padding: {3, 3, 21} gives "3.3.21".
std::string formatMouseVersion(const MouseVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

MouseContainerOptions mainContainerOptions() {
  return {};
}

MouseContainerOptions secondContainerOptions() {
  // Keeps the default version and CRC flag and changes only the tag and size.
  MouseContainerOptions options;
  options.tag = std::string(kSecondTag);
  options.size = kSecondContainerSize;
  return options;
}

std::vector<uint8_t> makeMouseContainer(const MouseContainerOptions& options) {
  // D is the number of whole blocks minus the header block, capped to fit two bytes. For the main
  // size of 106560 bytes, that is 6660 blocks, so D is 6659.
  const size_t blocks = options.size / kBlockSize;
  const size_t dataBlocks = std::min<size_t>(blocks > 0 ? blocks - 1 : 0, 0xFFFF);
  std::vector<uint8_t> image(std::max(options.size, 2 * kBlockSize));

  Filler filler(seedOf(options.tag));
  // Block 0 stays zero apart from the header fields written below.
  for (size_t i = kBlockSize; i < image.size(); ++i) image[i] = filler.next();

  // Header layout: bytes 0-1 are 00 01, bytes 2-9 hold the tag, bytes 10-11 hold D big-endian and
  // bytes 12-15 hold the CRC.
  image[0] = 0x00;
  image[1] = 0x01;
  std::string tag = options.tag.substr(0, 8);
  tag.resize(8, ' ');
  std::copy(tag.begin(), tag.end(), image.begin() + 2);
  image[10] = static_cast<uint8_t>(dataBlocks >> 8);
  image[11] = static_cast<uint8_t>(dataBlocks);

  // The version overwrites the first four filler bytes of block 1. Build 21 becomes bcd(0),
  // bcd(21), which is 00 21.
  uint8_t* version = image.data() + kBlockSize;
  version[0] = bcd(options.version.major);
  version[1] = bcd(options.version.minor);
  version[2] = bcd(options.version.build / 100);
  version[3] = bcd(options.version.build % 100);

  // The CRC covers D blocks starting at block 1. For a size of 40, D is 1: bytes 16-31 are covered
  // and the partial block at 32-39 is not.
  uint32_t crc = crc32Of({image.data() + kBlockSize, dataBlocks * kBlockSize});
  // The complement always differs from the true CRC.
  putBigEndian32(image.data() + 12, options.corruptCrc ? ~crc : crc);

  image.resize(options.size);
  return image;
}

std::vector<uint8_t> makeReceiverFlash(const ReceiverImageOptions& options) {
  if (options.end < options.start) return {};
  // For the default window, 0x7FEF - 0x0800 + 1 = 0x77F0 = 30704 bytes, which is a multiple of 16.
  const size_t size = size_t{options.end} - options.start + 1;
  // The window must hold the trailer and split into whole 16-byte HEX records; otherwise the
  // result is empty.
  if (size < kReceiverTrailerSize || size % kBlockSize != 0) return {};

  std::vector<uint8_t> flash(size);
  // Mixing in the build makes images of different builds differ in content as well as in their
  // trailers.
  Filler filler(seedOf("RQR") ^ options.version.build);
  for (uint8_t& byte : flash) byte = filler.next();

  uint8_t* trailer = flash.data() + size - kReceiverTrailerSize;
  // Zeroing the trailer first leaves bytes 7-11 as its five zero bytes.
  std::fill(trailer, trailer + kReceiverTrailerSize, 0);
  trailer[0] = 'R';
  trailer[1] = 'Q';
  trailer[2] = 'R';
  trailer[3] = options.version.number;
  trailer[4] = options.version.release;
  trailer[5] = static_cast<uint8_t>(options.version.build >> 8);
  trailer[6] = static_cast<uint8_t>(options.version.build);
  // The bootloader checks the window from its start: an image that starts higher leaves
  // erased bytes below it, and the CRC covers them too.
  uLong crc = crc32(0L, Z_NULL, 0);
  // For a start of 0x0810, sixteen 0xFF bytes are fed to the CRC before the image.
  if (options.start > kReceiverWindow.start) {
    const std::vector<uint8_t> erased(options.start - kReceiverWindow.start, 0xFF);
    crc = crc32(crc, erased.data(), static_cast<uInt>(erased.size()));
  }
  // Covers the whole image except its last four bytes, which receive the CRC.
  crc = crc32(crc, flash.data(), static_cast<uInt>(size - 4));
  putBigEndian32(flash.data() + size - 4,
                 options.corruptCrc ? ~static_cast<uint32_t>(crc) : static_cast<uint32_t>(crc));
  return flash;
}

std::string makeReceiverHex(const ReceiverImageOptions& options) {
  std::vector<uint8_t> flash = makeReceiverFlash(options);
  // Invalid options give an empty text.
  if (flash.empty()) return {};
  std::string hex;
  hex.reserve(flash.size() / kBlockSize * (44 + options.lineEnd.size()) + 64);
  const uint8_t upperAddress[2] = {0x00, 0x00};
  // Type 04 with upper address 0000, so every data address below is an offset within the first 64
  // KiB.
  appendRecord(hex, 0x04, 0x0000, upperAddress, options.lineEnd);
  for (size_t offset = 0; offset < flash.size(); offset += kBlockSize) {
    // start + offset never passes end, so the address fits 16 bits.
    appendRecord(hex, 0x00, static_cast<uint16_t>(options.start + offset),
                 {flash.data() + offset, kBlockSize}, options.lineEnd);
  }
  // Type 05, a 32-bit big-endian entry address: upper half zero, lower half the image start.
  const uint8_t entry[4] = {0x00, 0x00, static_cast<uint8_t>(options.start >> 8),
                            static_cast<uint8_t>(options.start)};
  appendRecord(hex, 0x05, 0x0000, entry, options.lineEnd);
  // Type 01 end-of-file record with no data.
  appendRecord(hex, 0x01, 0x0000, {}, options.lineEnd);
  return hex;
}

// The stored CRC is checked against every byte of the span except the last four. An image that
// starts above the window start therefore passes only when the span includes the 0xFF bytes below
// it.
std::optional<ReceiverVersion> receiverVersionOf(std::span<const uint8_t> flash) {
  if (flash.size() < kReceiverTrailerSize) return std::nullopt;
  const uint8_t* trailer = flash.data() + flash.size() - kReceiverTrailerSize;
  if (trailer[0] != 'R' || trailer[1] != 'Q' || trailer[2] != 'R') return std::nullopt;
  const uint8_t* stored = flash.data() + flash.size() - 4;
  uint32_t expected =
      uint32_t{stored[0]} << 24 | uint32_t{stored[1]} << 16 | uint32_t{stored[2]} << 8 | stored[3];
  if (crc32Of(flash.first(flash.size() - 4)) != expected) return std::nullopt;
  // The build is reassembled from trailer bytes 5-6, high byte first.
  return ReceiverVersion{trailer[3], trailer[4],
                         static_cast<uint16_t>(trailer[5] << 8 | trailer[6])};
}

std::string receiverPackageName(const ReceiverVersion& version) {
  char name[32];
  // Zero-padded hex: {0x39, 0x02, 0x0034} gives "RQR_39_02_0034". Each field is at most its padded
  // width, so the name fits the buffer.
  std::snprintf(name, sizeof name, "RQR_%02X_%02X_%04X", version.number, version.release,
                version.build);
  return name;
}

std::string makeReceiverPackageIni(const ReceiverVersion& version) {
  char fields[96];
  // The widths are fixed, so the three lines always fit the 96-byte buffer.
  std::snprintf(fields, sizeof fields, "FWNumber=%02X\nFWRelease=%02X\nFWBuild=%04X\n",
                version.number, version.release, version.build);
  return "[FirmwareData]\n" + std::string(fields) +
         "HWRev=0\nLocation=" + receiverPackageName(version) + ".hex\nDstFamily=RQR\n";
}

}  // namespace sample_firmware
