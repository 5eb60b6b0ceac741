/*
 * Keeps the two mouse firmware images (slots 1 and 2), taken from a user folder or from built-in
 * resources, serves the selected image in fixed-size packets, and provides the receiver image as a
 * file path. The expected order is Setup first, which creates both slots empty, then
 * LoadFromFolder, then LoadMissingImages for whatever is still empty, then Complete as the check.
 * During the transfer, Select picks a slot, NextPacket reads at the slot's send offset, and
 * AcknowledgePacket advances it. Each Fill adds to progressTotal_ and totalPackets_; nothing here
 * lowers them.
 */
#include "app/firmware_images.h"

#include <cstring>

#include "app/app_trace.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/resources.h"

namespace app {
namespace {

constexpr char kFirmwareType[] = "FIRMWARE";

// True only when both the write and the close succeed; close runs even after a failed write, so
// the file is closed either way.
bool WriteWhole(const std::string& path, std::span<const uint8_t> bytes) {
  platform::file::File file = platform::file::openFile(path, platform::file::Mode::Truncate, 0600);
  const bool written =
      file.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return file.close() && written;
}

// The names of `names` that are regular files of the folder itself: a link is not followed
// out of the folder (whoever can write the folder could otherwise point the tool at any
// file it may read).
std::vector<std::string> RegularFilesOnly(const std::string& folder,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> regular;
  // A name whose inspect fails is skipped just like a link.
  for (const std::string& name : names) {
    const auto entry = platform::file::inspect(folder + "/" + name);
    if (entry && entry->kind == platform::file::Kind::File) {
      regular.push_back(name);
    } else {
      AppNotice("%s in \"%s\" is a link or not a regular file: skipped", name.c_str(),
                folder.c_str());
    }
  }
  return regular;
}

// Reads a whole regular file of the folder, never through a link at its name (so that one
// put there after the listing is not followed either).
std::optional<std::vector<uint8_t>> ReadRegularFile(const std::string& folder,
                                                    const std::string& name, size_t maxBytes) {
  // Empty when the folder cannot be opened or the file cannot be read within maxBytes.
  const auto dir = platform::file::Folder::open(folder);
  if (!dir) return std::nullopt;
  const auto bytes = dir->readFile(name, maxBytes);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

// Rounds up: a size of 2 * kPacketSize + 1 gives 3 packets, and a size of 0 gives 0.
uint32_t PacketCountOf(uint32_t size) {
  return size / kPacketSize + (size % kPacketSize != 0 ? 1 : 0);
}

std::string UnquotePath(const std::string& path) {
  // Only a pair of quotes around the whole text is removed: a lone quote stays as it is, and two
  // quotes become an empty path.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

FirmwareImages::FirmwareImages(ResourceFinder finder) : finder_(std::move(finder)) {
  if (!finder_) finder_ = platform::resources::find;
}

FirmwareImages::~FirmwareImages() {
  RemoveOwnTempFile();
}

// progressTotal_ is added to here, not reset; each image's size is added later by Fill.
void FirmwareImages::Setup() {
  map_.clear();
  current_.reset();
  currentSlot_ = 0;
  progressTotal_ += kProfileRestoreProgress;
  map_[1] = std::make_shared<FirmwareImage>();
  map_[2] = std::make_shared<FirmwareImage>();
}

// The bytes are not copied: data must stay valid, and for folder images owned must not be
// reallocated afterwards.
void FirmwareImages::Fill(FirmwareImage& image, const uint8_t* data, uint32_t size) {
  image.size = size;
  image.data = data;
  image.packetCount = PacketCountOf(size);
  image.sendOffset = 0;
  progressTotal_ += size;
  totalPackets_ += image.packetCount;
}

// Fails for any slot other than 1 or 2, before Setup has created the slot, or for a missing, empty
// or over-32-bit resource.
bool FirmwareImages::LoadFromResources(ImageSlot slot) {
  int id;
  if (slot == 1) {
    id = kFirmwareMainResource;
  } else if (slot == 2) {
    id = kFirmwareSecondResource;
  } else {
    return false;
  }
  auto it = map_.find(slot);
  if (it == map_.end()) return false;
  auto bytes = finder_(kFirmwareType, id);
  if (!bytes || bytes->empty() || bytes->size() > UINT32_MAX) return false;
  FirmwareImage& image = *it->second;
  // The previously owned bytes are dropped, so data points at the resource's bytes instead.
  image.owned.clear();
  Fill(image, bytes->data(), static_cast<uint32_t>(bytes->size()));
  image.origin = "built-in image " + std::to_string(id);
  return true;
}

// Returns false only for empty text; every other outcome returns true after a notice, and slots
// that were not filled keep size 0.
bool FirmwareImages::LoadFromFolder(const std::string& folderText) {
  if (folderText.empty()) return false;
  const std::string folder = UnquotePath(folderText);
  // A folder that is not there, or holds nothing of ours, falls back to the built-in
  // images; the user asked for others, so say so.
  const auto entry = platform::file::inspect(folder, true);
  if (!entry || entry->kind == platform::file::Kind::Missing) {
    AppNotice("firmware folder \"%s\": %s: using the built-in images", folder.c_str(),
              platform::file::errorText(platform::file::lastError()).c_str());
    return true;
  }
  if (entry->kind != platform::file::Kind::Folder) {
    AppNotice("firmware folder \"%s\" is not a folder: using the built-in images", folder.c_str());
    return true;
  }
  struct Search {
    const char* pattern;
    ImageSlot slot;
    const char* what;
  };
  static const Search kSearches[] = {{"MPM*.dfu", 1, "first mouse image"},
                                     {"RQI*.dfu", 2, "second mouse image"}};
  // A hex file counts as something found, but it is not loaded here: PrepareReceiverHexFile picks
  // it up.
  const bool hasHex = !platform::fs::findFiles(folder, "*.hex").empty();
  std::vector<const Search*> missing;
  bool anyFound = hasHex;
  for (const auto& search : kSearches) {
    auto names = RegularFilesOnly(folder, platform::fs::findFiles(folder, search.pattern));
    if (names.empty()) {
      missing.push_back(&search);
      continue;
    }
    anyFound = true;
    // When several files match the pattern, only the first name is used.
    auto bytes = ReadRegularFile(folder, names.front(), kMaxFolderImageBytes);
    if (!bytes || bytes->empty()) {
      AppNotice("cannot read %s from \"%s\", or it is empty: using the built-in %s",
                names.front().c_str(), folder.c_str(), search.what);
      // The slot is left untouched, so LoadMissingImages can still fill it.
      continue;
    }
    auto it = map_.find(search.slot);
    if (it == map_.end()) continue;
    FirmwareImage& image = *it->second;
    // The bytes are moved into owned first, so the pointer Fill stores refers to the image's own
    // storage.
    image.owned = std::move(*bytes);
    Fill(image, image.owned.data(), static_cast<uint32_t>(image.owned.size()));
    image.origin = folder + "/" + names.front();
  }
  if (!anyFound) {
    AppNotice(
        "firmware folder \"%s\" holds no firmware image (MPM*.dfu, RQI*.dfu, *.hex): "
        "using the built-in images",
        folder.c_str());
    return true;
  }
  for (const auto* search : missing) {
    AppNotice("firmware folder \"%s\" holds no %s (%s): using the built-in one", folder.c_str(),
              search->what, search->pattern);
  }
  if (!hasHex) {
    AppNotice("firmware folder \"%s\" holds no receiver image (*.hex): using the built-in one",
              folder.c_str());
  }
  return true;
}

// Only empty slots are loaded; a failed load is not reported here, so Complete is what reveals it.
void FirmwareImages::LoadMissingImages() {
  for (ImageSlot slot : {1, 2}) {
    auto it = map_.find(slot);
    if (it != map_.end() && it->second->size == 0) LoadFromResources(slot);
  }
}

bool FirmwareImages::Complete() const {
  for (ImageSlot slot : {1, 2}) {
    auto it = map_.find(slot);
    if (it == map_.end() || it->second->size == 0) return false;
  }
  return true;
}

void FirmwareImages::Select(ImageSlot slot) {
  auto it = map_.find(slot);
  // An unknown slot clears the selection, so NextPacket returns nothing.
  if (it == map_.end()) {
    currentSlot_ = 0;
    current_.reset();
    return;
  }
  currentSlot_ = slot;
  current_ = it->second;
}

std::shared_ptr<FirmwareImage> FirmwareImages::image(ImageSlot slot) const {
  auto it = map_.find(slot);
  return it == map_.end() ? nullptr : it->second;
}

std::optional<Packet> FirmwareImages::NextPacket(uint32_t requested) const {
  if (map_.empty() || !current_ || totalPackets_ == 0) return std::nullopt;
  const FirmwareImage& image = *current_;
  // The check is done in 64 bits so it cannot wrap. A tail shorter than kPacketSize is never
  // served: for a size of 2.5 packets, PacketCountOf counts 3, but only 2 come out.
  if (static_cast<uint64_t>(image.sendOffset) + kPacketSize > image.size) return std::nullopt;
  // requested is checked only against the packet count summed over all images.
  if (requested > totalPackets_) return std::nullopt;
  Packet packet;
  // The offset does not move here; until AcknowledgePacket runs, a repeated call returns the same
  // packet.
  std::memcpy(packet.data(), image.data + image.sendOffset, kPacketSize);
  return packet;
}

void FirmwareImages::AcknowledgePacket() {
  if (current_) current_->sendOffset += kPacketSize;
}

void FirmwareImages::Reset() {
  // Rewinds every slot for a new transfer and keeps the loaded data.
  for (auto& [slot, image] : map_) image->sendOffset = 0;
}

void FirmwareImages::RemoveOwnTempFile() {
  // Only a file this object created is removed.
  if (!ownTempFile_.empty()) platform::file::removeFile(ownTempFile_);
  ownTempFile_.clear();
}

void FirmwareImages::PrepareReceiverHexFile(const std::string& forceDir) {
  hexPath_.clear();
  if (!forceDir.empty()) {
    const std::string folder = UnquotePath(forceDir);
    auto names = RegularFilesOnly(folder, platform::fs::findFiles(folder, "*.hex"));
    // The first regular *.hex file of the forced folder is used as it is, with no temporary copy.
    if (!names.empty()) hexPath_ = folder + "/" + names.front();
  }
  if (!hexPath_.empty()) return;

  // A new private file for each start: the previous one is no longer used by anyone.
  RemoveOwnTempFile();
  auto path = platform::fs::createTempFile(platform::fs::tempDir());
  if (!path) {
    AppTrace("  unable to create a temporary file for the receiver image\n");
    // hexPath_ stays empty when no temporary file could be made.
    return;
  }
  ownTempFile_ = *path;
  hexPath_ = *path;
  auto bytes = finder_(kFirmwareType, kFirmwareReceiverResource);
  std::span<const uint8_t> content;
  if (bytes) content = *bytes;
  // When the write fails, hexPath_ still names the file.
  if (!bytes || !WriteWhole(*path, content)) {
    // The engine then refuses the file and reports the update as failed.
    AppTrace("  unable to write the receiver image to %s\n", path->c_str());
  }
}

}  // namespace app
