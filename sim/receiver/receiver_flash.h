// The receiver's flash as its bootloader sees it: the application window, erased a whole
// window at a time to 0xFF, programmed from a 128-byte RAM buffer. Programming can only
// clear bits (a byte becomes old AND new), as on real flash, so programming over
// something that was not erased leaves wrong content behind.
//
// The application is valid when the window's last 16 bytes are a trailer: "RQR", firmware
// number, release, build (big-endian), five spare bytes, and the CRC-32 (zlib) of every
// window byte before the CRC, big-endian (sim/FIRMWARE-FORMAT.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/receiver/receiver_config.h"

namespace sim {

class ReceiverFlash {
 public:
  static constexpr size_t kBufferSize = 128;
  static constexpr size_t kTrailerSize = 16;

  explicit ReceiverFlash(FlashWindow window);

  const FlashWindow& window() const { return window_; }
  const std::vector<uint8_t>& content() const { return content_; }
  size_t pages() const;

  // Fills the window with an application of that version (deterministic filler and a
  // valid trailer).
  void install(const ReceiverFirmware& firmware);

  void erase();
  void clearBuffer();
  // False when the bytes do not fit in the buffer at that offset.
  bool writeBuffer(size_t offset, std::span<const uint8_t> data);
  // Programs the buffer at `address`, up to the window's end. False (nothing programmed)
  // when the address lies outside the window or is not a multiple of 16.
  bool program(uint16_t address);

  // The version in the trailer, std::nullopt when there is no valid trailer.
  std::optional<ReceiverFirmware> application() const;

 private:
  FlashWindow window_;
  std::vector<uint8_t> content_;
  std::array<uint8_t, kBufferSize> buffer_{};
};

// The trailer check on any window content (used by tests on images too).
std::optional<ReceiverFirmware> receiverApplicationOf(std::span<const uint8_t> window);

}  // namespace sim
