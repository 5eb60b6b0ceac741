// The firmware the tool installs: the two mouse containers (image slots 1 and 2) and the
// receiver's Intel HEX image, embedded as "FIRMWARE" 2000, 2001 and 2002 or taken from a
// test folder; the 16-byte packet cutting and the totals behind the progress bar.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

using ImageSlot = int;
inline constexpr int kFirmwareMainResource = 2000;
inline constexpr int kFirmwareSecondResource = 2001;
inline constexpr int kFirmwareReceiverResource = 2002;
inline constexpr uint32_t kPacketSize = 16;
// Added to the progress total for the on-board profile restore (16 blocks of 256 bytes).
inline constexpr uint32_t kProfileRestoreProgress = 4096;
// A folder image larger than this is not a firmware container; the slot then falls back
// to the embedded image.
inline constexpr size_t kMaxFolderImageBytes = 16 * 1024 * 1024;

struct FirmwareImage {
  uint32_t size = 0;  // 0: not loaded
  const uint8_t* data = nullptr;
  uint32_t packetCount = 0;
  uint32_t sendOffset = 0;     // bytes accepted by the mouse; a multiple of 16
  std::vector<uint8_t> owned;  // the heap copy of a folder image (data points into it)
  std::string origin;          // where it came from: the file, or the built-in resource
};

using Packet = std::array<uint8_t, kPacketSize>;
using ResourceFinder =
    std::function<std::optional<std::span<const uint8_t>>(std::string_view type, int id)>;

class FirmwareImages {
 public:
  // `finder` looks up embedded resources (the executable's by default).
  explicit FirmwareImages(ResourceFinder finder = {});
  ~FirmwareImages();

  // Clears the map, adds the profile restore share to the progress total and creates the
  // empty records of slots 1 and 2.
  void Setup();
  // Slot 1 ← "FIRMWARE" 2000, slot 2 ← 2001. False when missing or empty (record kept).
  bool LoadFromResources(ImageSlot slot);
  // Slot 1 ← the first "MPM*.dfu", slot 2 ← the first "RQI*.dfu" in the folder; a file
  // that cannot be read whole, is empty or too large leaves its slot empty. False only for
  // an empty folder text.
  bool LoadFromFolder(const std::string& folder);
  void LoadMissingImages();
  // True when both slots hold an image.
  bool Complete() const;

  // Makes `slot` current (0: none).
  void Select(ImageSlot slot);
  ImageSlot currentSlot() const { return currentSlot_; }
  std::shared_ptr<FirmwareImage> current() const { return current_; }
  std::shared_ptr<FirmwareImage> image(ImageSlot slot) const;
  bool empty() const { return map_.empty(); }

  // The 16 bytes at the current image's send offset, for packet number `requested`;
  // std::nullopt when there is no current image, nothing to send, the block would run past
  // the end, or `requested` is beyond the total packet count.
  std::optional<Packet> NextPacket(uint32_t requested) const;
  void AcknowledgePacket();
  // Send offsets of both images back to 0.
  void Reset();

  uint32_t totalPacketCount() const { return totalPackets_; }
  uint32_t progressTotal() const { return progressTotal_; }

  // Sets the receiver HEX path: the first "*.hex" of the folder when one is given and has
  // one, else a new private temporary file holding "FIRMWARE" 2002. Empty when nothing
  // could be prepared.
  void PrepareReceiverHexFile(const std::string& forceDir);
  const std::string& hexPath() const { return hexPath_; }

 private:
  void Fill(FirmwareImage& image, const uint8_t* data, uint32_t size);
  void RemoveOwnTempFile();

  ResourceFinder finder_;
  std::map<ImageSlot, std::shared_ptr<FirmwareImage>> map_;
  ImageSlot currentSlot_ = 0;
  std::shared_ptr<FirmwareImage> current_;
  uint32_t totalPackets_ = 0;
  uint32_t progressTotal_ = 0;
  std::string hexPath_;
  std::string ownTempFile_;  // the temporary HEX file this object wrote, removed later
};

// Removes surrounding quotation marks, as the Windows shell's unquote call does.
std::string UnquotePath(const std::string& path);
uint32_t PacketCountOf(uint32_t size);

}  // namespace app
