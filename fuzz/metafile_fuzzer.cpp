// Metafiles come from the firmware folder, which an installer or a user fills. The bytes go
// through the envelope and the INI reading into a package record; a package the repository
// accepts must point at a file inside the folder. Enciphering a text and deciphering it
// again gives the text back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/firmware_repository.h"
#include "engine/hex_image.h"
#include "engine/metafile.h"
#include "fuzz/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

std::string g_folder;
std::string g_canonical;

const char* kName = "RQR_39_02_0034.ini";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = arvex_fuzz::sandboxFolder("firmware");
  fs::create_directories(g_folder + "/sub");
  std::ofstream(g_folder + "/RQR_39_02_0034.hex") << ":00000001FF\n";
  std::ofstream(g_folder + "/sub/image.hex") << ":00000001FF\n";
  fs::create_directory_symlink("/", g_folder + "/out");
  fs::create_symlink("../RQR_39_02_0034.hex", g_folder + "/sub/link.hex");
  g_canonical = fs::canonical(g_folder).string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const engine::MetafileKeys keys = engine::MetafileKeys::defaults();
  const int mode = in.ConsumeIntegralInRange(0, 2);

  if (mode == 0) {
    // A text through the envelope and back.
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
    const auto sealed = engine::encipherMetafile(bytes, keys);
    if (!sealed) std::abort();
    const auto opened = engine::decipherMetafile(*sealed, keys);
    if (!opened || !opened->enciphered || opened->text != text) std::abort();
    return 0;
  }

  if (mode == 1) {
    // A file name and an INI text read directly.
    const auto name = engine::parseMetafileName(in.ConsumeRandomLengthString(64));
    if (name && name->prefix.size() != 3) std::abort();
    const engine::IniText ini(in.ConsumeRemainingBytesAsString());
    for (const char* key : {"FWNumber", "Location", "HWRev", "DstFamily"}) {
      if (auto v = ini.value("FirmwareData", key); v && v->size() > 255) std::abort();
    }
    (void)ini.hasSection("FirmwareProtocolOverrides");
    return 0;
  }

  // A metafile as the folder holds it: plain, or enciphered from the text the input gives.
  const bool seal = in.ConsumeBool();
  engine::DeviceFirmware device;
  device.version.prefix = "RQR";
  device.version.number = 0x39;
  device.version.release = in.ConsumeIntegral<uint8_t>();
  device.version.build = in.ConsumeIntegral<uint16_t>();
  device.hardwareRevision = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  std::string content = in.ConsumeRemainingBytesAsString();
  if (seal) {
    const auto sealed = engine::encipherMetafile(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        keys);
    if (!sealed) std::abort();
    content.assign(sealed->begin(), sealed->end());
  }
  std::ofstream(g_folder + "/" + kName, std::ios::binary | std::ios::trunc) << content;

  engine::FSRepository repository(g_folder, keys);
  std::optional<engine::FirmwarePackage> package = repository.readMetafile(kName, device, keys);
  if (!package) return 0;
  // Only a file inside the folder is ever an image.
  const fs::path image = fs::weakly_canonical(package->imagePath);
  const fs::path rest = image.lexically_relative(g_canonical);
  if (rest.empty() || *rest.begin() == ".." || rest == ".") std::abort();
  if (repository.loadImage(*package) == ROVA_SUCCESS) (void)engine::checkHex(package->image);
  return 0;
}
