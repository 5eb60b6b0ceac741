// Sample firmware images in the formats of sim/FIRMWARE-FORMAT.md: mouse containers and
// the receiver's Intel HEX image. Used at build time to make the embedded images, and by
// the simulated devices and tests to make images of other versions and broken ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sample_firmware {

// ---- Mouse containers ----

inline constexpr std::string_view kMainTag = "MPM01_D0";
inline constexpr std::string_view kSecondTag = "RQI01_D0";
inline constexpr size_t kMainContainerSize = 106'560;
inline constexpr size_t kSecondContainerSize = 17'744;
inline constexpr size_t kBlockSize = 16;

// A mouse firmware version in decimal: {3, 3, 21} is stored as BCD 03 03 00 21 and
// reported as "3.3.21". Each of major and minor is 0..99, build 0..9999.
struct MouseVersion {
  unsigned major = 3;
  unsigned minor = 3;
  unsigned build = 21;
  bool operator==(const MouseVersion&) const = default;
};

// "3.2.19" -> {3, 2, 19}; std::nullopt when the text is not three decimal fields in range.
std::optional<MouseVersion> parseMouseVersion(std::string_view text);
std::string formatMouseVersion(const MouseVersion& version);

struct MouseContainerOptions {
  std::string tag = std::string(kMainTag);  // first 8 bytes used, padded with spaces
  MouseVersion version;
  // Bytes in the container. Multiples of 16 of at least 32 are well formed; anything
  // else makes a broken container (D counts only the whole data blocks).
  size_t size = kMainContainerSize;
  bool corruptCrc = false;  // store a CRC that does not match the data
};

// The default options for the two containers the tool embeds.
MouseContainerOptions mainContainerOptions();
MouseContainerOptions secondContainerOptions();

std::vector<uint8_t> makeMouseContainer(const MouseContainerOptions& options);

// CRC-32 (zlib / IEEE) as the container's start block and the receiver trailer carry it.
uint32_t crc32Of(std::span<const uint8_t> bytes);

// ---- Receiver HEX image ----

// The memory window the receiver's bootloader reports (addresses inclusive) and its
// flash page size.
struct ReceiverWindow {
  uint16_t start = 0x0800;
  uint16_t end = 0x7FEF;
  uint16_t pageSize = 0x0200;
};
inline constexpr ReceiverWindow kReceiverWindow{};

// The version the receiver reports after taking the image (register 0xF1): firmware
// number, release and build; the engine shows it as "RQR_039_002_00034".
struct ReceiverVersion {
  uint8_t number = 0x39;
  uint8_t release = 0x02;
  uint16_t build = 0x0034;
  bool operator==(const ReceiverVersion&) const = default;
};

// The trailer is the last 16 bytes of the window: "RQR", number, release, build
// (big-endian), five zero bytes, then the CRC-32 (big-endian) of every window byte
// before the CRC itself. An image starting above the window's start leaves erased
// bytes (0xFF) below it, which the CRC covers too.
inline constexpr size_t kReceiverTrailerSize = 16;

struct ReceiverImageOptions {
  ReceiverVersion version;
  uint16_t start = kReceiverWindow.start;  // first address of the image data
  uint16_t end = kReceiverWindow.end;      // last address; (end - start + 1) % 16 == 0
  bool corruptCrc = false;
  std::string lineEnd = "\n";
};

// The bytes the bootloader holds from `start` to `end` after programming the image.
std::vector<uint8_t> makeReceiverFlash(const ReceiverImageOptions& options = {});

// Intel HEX text: an extended-linear-address record, one 16-byte data record per line of
// the flash content, a start-linear-address record (the application entry, `start`) and
// the end-of-file record.
std::string makeReceiverHex(const ReceiverImageOptions& options = {});

// Reads the version back out of the window's content from its start, std::nullopt without
// a valid trailer (wrong marker or CRC).
std::optional<ReceiverVersion> receiverVersionOf(std::span<const uint8_t> flash);

// An older image, for downgrade tests: the version below the update tool's re-pairing
// threshold ("RQR_039_001_00020").
inline constexpr ReceiverVersion kOlderReceiverVersion{0x39, 0x01, 0x0020};

// ---- Receiver firmware package (for the engine's firmware folder) ----

// "RQR_39_02_0034": prefix, number, release, build in hexadecimal; the package is the
// metafile NAME.ini and the image NAME.hex.
std::string receiverPackageName(const ReceiverVersion& version);

// The plain-text metafile of the image of that version: section [FirmwareData] with
// FWNumber, FWRelease, FWBuild (hexadecimal, as in the name), HWRev=0 (any hardware),
// Location=NAME.hex and DstFamily=RQR; line-feed line ends.
std::string makeReceiverPackageIni(const ReceiverVersion& version);

}  // namespace sample_firmware
