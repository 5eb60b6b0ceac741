/*
 * Models the receiver's application flash window as a byte vector plus a 128-byte programming
 * buffer, both starting erased at 0xFF. install writes a filler that depends on the version, then
 * a trailer that ends in a big-endian CRC-32; receiverApplicationOf checks that trailer later.
 * erase, clearBuffer, writeBuffer and program let a bootloader rebuild the content. program ANDs
 * the buffer into the window, so only erased bytes take new values exactly.
 */
#include "sim/receiver/receiver_flash.h"

#include <zlib.h>

#include <algorithm>

namespace sim {
namespace {

size_t sizeOf(const FlashWindow& w) {
  // Window bounds are inclusive, so start 0x1000 and end 0x1FFF give 4096 bytes. An end below
  // start gives an empty window, which install and receiverApplicationOf treat as holding no
  // application.
  return w.end >= w.start ? size_t{w.end} - w.start + 1 : 0;
}

uint32_t crc32Of(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // Seeding with crc32(0, Z_NULL, 0) gives zlib's initial value, so the result is the standard
  // CRC-32 of the span.
  return static_cast<uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

ReceiverFlash::ReceiverFlash(FlashWindow window) : window_(window), content_(sizeOf(window), 0xFF) {
  buffer_.fill(0xFF);
}

size_t ReceiverFlash::pages() const {
  return window_.pageSize == 0 ? 0 : (content_.size() + window_.pageSize - 1) / window_.pageSize;
}

void ReceiverFlash::install(const ReceiverFirmware& firmware) {
  const size_t size = content_.size();
  if (size < kTrailerSize) return;
  // Filler that is neither erased flash nor a repeating pattern, different per version.
  uint32_t state = 0x9E3779B9u ^ (uint32_t{firmware.number} << 24) ^
                   (uint32_t{firmware.release} << 16) ^ firmware.build;
  // Each step advances a 32-bit linear congruential state seeded from the version and keeps its
  // top byte, so different versions start from different seeds.
  for (size_t i = 0; i < size - kTrailerSize; ++i) {
    state = state * 1664525u + 1013904223u;
    content_[i] = static_cast<uint8_t>(state >> 24);
  }
  uint8_t* trailer = content_.data() + size - kTrailerSize;
  std::fill(trailer, trailer + kTrailerSize, 0);
  trailer[0] = 'R';
  trailer[1] = 'Q';
  trailer[2] = 'R';
  trailer[3] = firmware.number;
  trailer[4] = firmware.release;
  trailer[5] = static_cast<uint8_t>(firmware.build >> 8);
  trailer[6] = static_cast<uint8_t>(firmware.build);
  // The CRC covers every byte up to the last four, trailer fields included, and is stored most
  // significant byte first.
  uint32_t crc = crc32Of({content_.data(), size - 4});
  for (int i = 0; i < 4; ++i) content_[size - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

void ReceiverFlash::erase() {
  std::fill(content_.begin(), content_.end(), 0xFF);
}

void ReceiverFlash::clearBuffer() {
  buffer_.fill(0xFF);
}

bool ReceiverFlash::writeBuffer(size_t offset, std::span<const uint8_t> data) {
  if (data.empty() || offset > kBufferSize || data.size() > kBufferSize - offset) return false;
  std::copy(data.begin(), data.end(), buffer_.begin() + offset);
  return true;
}

bool ReceiverFlash::program(uint16_t address) {
  if (address < window_.start || address > window_.end || address % 16 != 0) return false;
  const size_t at = address - window_.start;
  // The last stretch may be short: with 100 bytes left after `at`, only the first 100 buffer bytes
  // are ANDed in.
  const size_t n = std::min(kBufferSize, content_.size() - at);
  for (size_t i = 0; i < n; ++i) content_[at + i] &= buffer_[i];
  return true;
}

std::optional<ReceiverFirmware> ReceiverFlash::application() const {
  return receiverApplicationOf(content_);
}

std::optional<ReceiverFirmware> receiverApplicationOf(std::span<const uint8_t> window) {
  const size_t size = window.size();
  if (size < ReceiverFlash::kTrailerSize) return std::nullopt;
  const uint8_t* trailer = window.data() + size - ReceiverFlash::kTrailerSize;
  if (trailer[0] != 'R' || trailer[1] != 'Q' || trailer[2] != 'R') return std::nullopt;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored = stored << 8 | window[size - 4 + i];
  if (crc32Of(window.first(size - 4)) != stored) return std::nullopt;
  return ReceiverFirmware{trailer[3], trailer[4],
                          static_cast<uint16_t>(trailer[5] << 8 | trailer[6])};
}

}  // namespace sim
