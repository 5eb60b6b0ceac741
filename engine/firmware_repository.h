// The firmware repository: which package the firmware folder offers for a device, and the
// loading of a package's image.
//
// The folder holds metafiles ("*.ini", plain or enciphered, named after their package) and
// the images they point to. Every search reads the folder afresh; a metafile is deciphered
// and read in memory. A metafile's "Location" must name a file inside the folder: an
// absolute path, a ".." or a symbolic link that leads out of it (or will, once what it
// points to exists) makes the file no package. The image is then read without following
// any link inside the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/device_record.h"
#include "engine/firmware_package.h"
#include "engine/metafile.h"
#include "engine/rova_api.h"

namespace engine {

// The engine version packages may ask for (their MinSWVersion keys).
inline constexpr SoftwareVersion kEngineSoftwareVersion{2, 10, 13};

// What a device reports about itself, as far as the choice of package goes.
struct DeviceFirmware {
  FirmwareVersion version;
  uint32_t hardwareRevision = 0;  // 0 = any
};

enum class PackageSelection {
  NewestNewer = 0,  // the newest package newer than the device's firmware
  NewestOlder = 2,  // the newest package older than the device's firmware
};

class FirmwareRepository {
 public:
  virtual ~FirmwareRepository() = default;
  virtual std::optional<FirmwarePackage> findPackage(const DeviceFirmware& device,
                                                     PackageSelection selection) = 0;
  // Reads the image at the package's image path: 0, or ROVA_RESOURCE_ERROR.
  virtual ROVASTATUS loadImage(FirmwarePackage& package) = 0;
};

class FSRepository final : public FirmwareRepository {
 public:
  // `keys`: the envelope of enciphered metafiles; std::nullopt reads the settings at every
  // search, so a change of them needs no restart.
  explicit FSRepository(std::string directory, std::optional<MetafileKeys> keys = std::nullopt);

  // The process's repository, made on first use over firmwareDirectory().
  static FSRepository& instance();

  const std::string& directory() const { return directory_; }

  std::optional<FirmwarePackage> findPackage(const DeviceFirmware& device,
                                             PackageSelection selection) override;
  ROVASTATUS loadImage(FirmwarePackage& package) override;

  // One metafile of the folder read into a package record and checked against the
  // device, with the log lines of a search; std::nullopt when it is no package for it.
  std::optional<FirmwarePackage> readMetafile(const std::string& fileName,
                                              const DeviceFirmware& device,
                                              const MetafileKeys& keys) const;

 private:
  std::optional<std::string> metafileText(const std::string& path, const MetafileKeys& keys) const;
  // The image's path, every link followed; `folder` gets the folder it must stay in.
  std::optional<std::string> imagePathOf(const std::string& fileName, const std::string& location,
                                         std::string& folder) const;

  std::string directory_;
  std::optional<MetafileKeys> keys_;
};

// The firmware folder: "Firmware" beside the program when that folder exists, else the
// machine setting "DFUBinaryPath" under the engine's key, else "" (logged), which offers no
// package at all.
std::string firmwareDirectory();
std::string firmwareDirectory(const std::string& programFolder);

// How a device's firmware stands against the repository: ROVA_DFU_STATUS_AVAILABLE with
// the name of the newest newer package, or ROVA_DFU_STATUS_UPTODATE with the device's own
// firmware name. A device whose firmware number is 0 has not been read: keep its status
// instead of judging it.
struct FirmwareOffer {
  int32_t dfuStatus = ROVA_DFU_STATUS_UNKNOWN;
  std::string nextFirmware;
};
FirmwareOffer judgeFirmware(FirmwareRepository& repository, const DeviceFirmware& device);

}  // namespace engine
