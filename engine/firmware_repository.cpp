/*
 * Looks for firmware packages in one folder. findPackage reads each "*.ini" metafile through
 * readMetafile, which deciphers it, checks its name, its required keys, the version fields
 * repeated inside it, its image location and its minimum requirements against the device, and then
 * keeps either the newest newer or the newest older level. imagePathOf confines the image path to
 * the folder, links included. loadImage reads the image later, beneath that folder.
 * firmwareDirectory prefers a "Firmware" folder beside the program and falls back to a registry
 * value.
 */
#include "engine/firmware_repository.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "engine/engine_log.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace engine {
namespace {

// Metafiles are a few hundred bytes; images a few hundred kilobytes of HEX text.
constexpr size_t kMaxMetafileSize = 1 << 20;
constexpr size_t kMaxImageSize = 16 << 20;

constexpr char kFirmwareData[] = "FirmwareData";
constexpr char kMinimumRequirements[] = "MinimumRequirements";
constexpr char kProtocolOverrides[] = "FirmwareProtocolOverrides";
constexpr char kDfuBinaryPathValue[] = "DFUBinaryPath";

// Reads the numeric values of one metafile, refusing a value too large for its field.
class Values {
 public:
  Values(const IniText& ini, const std::string& fileName) : ini_(ini), fileName_(fileName) {}

  // A missing key reads as 0, which passes any limit. A present value above `max` rejects the
  // whole metafile. For example, HWRev "1A" read in base 16 is 26, which is within 0xFFFF.
  bool read(const char* section, const char* key, int base, uint32_t max, uint32_t& out) {
    const std::optional<std::string> text = ini_.value(section, key);
    const uint64_t value = text ? (base == 16 ? iniHex(*text) : iniDecimal(*text)) : 0;
    if (value > max) {
      Log(kLogWarning, "%s file skipped. %s [%s] is out of range", fileName_.c_str(), key,
          text->c_str());
      return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
  }

  // A version field that must agree with the file name.
  bool redundant(const char* key, uint32_t fromName, const char* message) {
    const std::optional<std::string> text = ini_.value(kFirmwareData, key);
    const uint64_t value = iniHex(text.value_or(""));
    // The value parsed from the file name must equal the INI value. On a mismatch both are logged,
    // the INI value clamped to the int64 maximum so %lld does not print it as negative.
    if (value != fromName) {
      Log(kLogWarning, message,
          static_cast<long long>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max())),
          static_cast<long long>(fromName));
      return false;
    }
    return true;
  }

 private:
  const IniText& ini_;
  const std::string& fileName_;
};

// True when any '/'-separated segment is exactly "..": "a/../b" is true, while "a..b" and
// "a/.../b" are false.
bool isDotDot(const std::string& location) {
  size_t start = 0;
  while (start <= location.size()) {
    size_t end = location.find('/', start);
    if (end == std::string::npos) end = location.size();
    if (location.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The path `relative` leads to from `root` (a folder without links on its path) once every
// link on the way is followed, also one whose target does not exist (yet): from the first
// name that does not exist the rest is taken as written. std::nullopt when links loop.
std::optional<std::filesystem::path> followLinks(const std::filesystem::path& root,
                                                 const std::filesystem::path& relative) {
  namespace fs = std::filesystem;
  // Each link followed counts, so a loop of links ends here instead of running forever.
  constexpr int kMaxLinks = 40;
  // Names are kept in a deque so the names of a link's target go in front and are walked before
  // the rest.
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path current = root;
  int links = 0;
  bool missing = false;
  while (!pending.empty()) {
    const fs::path name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    // An absolute link target starts with the root name, which restarts the walk there.
    if (name == "/") {  // a link to an absolute path
      current = name;
      continue;
    }
    // ".." applies to the path resolved so far, after links, not to the text as written.
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / name;
    // Once a name does not exist, nothing below it can exist either, so later names are appended
    // without asking the file system.
    if (!missing) {
      std::error_code ec;
      // symlink_status does not follow the last name, so the link itself is seen and its target is
      // walked here.
      const fs::file_status status = fs::symlink_status(next, ec);
      if (status.type() == fs::file_type::symlink) {
        if (++links > kMaxLinks) return std::nullopt;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return std::nullopt;
        const std::vector<fs::path> names(target.begin(), target.end());
        pending.insert(pending.begin(), names.begin(), names.end());
        continue;
      }
      if (status.type() == fs::file_type::not_found) {
        missing = true;
      } else if (ec) {
        return std::nullopt;
      }
    }
    current = next;
  }
  return current;
}

std::string programFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On error the result is empty, and firmwareDirectory then skips the folder beside the program.
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

FSRepository::FSRepository(std::string directory, std::optional<MetafileKeys> keys)
    : directory_(std::move(directory)), keys_(std::move(keys)) {}

FSRepository& FSRepository::instance() {
  // Built on the first call, so the folder found then, even an empty one, is kept for later calls.
  static FSRepository repository(firmwareDirectory());
  return repository;
}

std::optional<FirmwarePackage> FSRepository::findPackage(const DeviceFirmware& device,
                                                         PackageSelection selection) {
  if (directory_.empty()) return std::nullopt;
  // Keys given at construction win; otherwise they are read from the settings on every search.
  const MetafileKeys keys = keys_ ? *keys_ : MetafileKeys::fromSettings();
  const FirmwareLevel current = levelOf(device.version);

  std::optional<FirmwarePackage> best;
  for (const std::string& fileName : platform::fs::findFiles(directory_, "*.ini")) {
    std::optional<FirmwarePackage> package = readMetafile(fileName, device, keys);
    if (!package) continue;
    const FirmwareLevel level = package->level;
    if (selection == PackageSelection::NewestNewer) {
      // Example with current 1.2.5 and packages 1.2.3, 1.3.0 and 1.2.7: NewestNewer keeps 1.3.0,
      // the other selection keeps 1.2.3. A level equal to the current one is never chosen, and
      // among equal levels the first file found stays.
      if (level > (best ? best->level : current)) best = std::move(package);
    } else if (level < current && (!best || level > best->level)) {
      best = std::move(package);
    }
  }
  return best;
}

std::optional<FirmwarePackage> FSRepository::readMetafile(const std::string& fileName,
                                                          const DeviceFirmware& device,
                                                          const MetafileKeys& keys) const {
  const char* file = fileName.c_str();
  const std::optional<MetafileName> name = parseMetafileName(fileName);
  if (!name) {
    Log(kLogVerbose, "%s file skipped. File name parsing error", file);
    return std::nullopt;
  }
  // Prefix and number must match the device. Release and build may differ, since those are what is
  // being changed.
  if (name->prefix != device.version.prefix || name->number != device.version.number) {
    return std::nullopt;
  }
  const std::optional<std::string> text = metafileText(directory_ + "/" + fileName, keys);
  if (!text) {
    Log(kLogWarning, "%s file skipped. File decryption failed", file);
    return std::nullopt;
  }

  const IniText ini(*text);
  if (!ini.hasSection(kFirmwareData)) {
    Log(kLogVerbose, "%s file skipped. No [%s] section", file, kFirmwareData);
    return std::nullopt;
  }
  // Each of these six keys must be present and non-empty; the later dereferences of DstFamily and
  // Location rely on this check.
  for (const char* key : {"FWNumber", "FWRelease", "FWBuild", "HWRev", "Location", "DstFamily"}) {
    if (ini.value(kFirmwareData, key).value_or("").empty()) {
      Log(kLogVerbose, "%s file skipped. Key %s missing", file, key);
      return std::nullopt;
    }
  }

  FirmwarePackage package;
  package.prefix = name->prefix;
  package.level = {name->number, name->release, name->build};
  Values values(ini, fileName);
  // The || chain stops at the first mismatch, so only one mismatch is logged.
  if (!values.redundant("FWNumber", name->number,
                        "Redundant check on FW Number version failed INI[%lld] NAME[%lld]") ||
      !values.redundant("FWRelease", name->release,
                        "Redundant check on FW Release failed INI[%lld] NAME[%lld]") ||
      !values.redundant("FWBuild", name->build,
                        "Redundant check on FW Build version failed INI[%lld] NAME[%lld]")) {
    return std::nullopt;
  }
  if (!values.read(kFirmwareData, "HWRev", 16, 0xFFFF, package.hardwareRevision)) {
    return std::nullopt;
  }
  // The family named inside the metafile must equal the prefix taken from its file name.
  if (*ini.value(kFirmwareData, "DstFamily") != package.prefix) {
    Log(kLogWarning, "Redundant check on destination Device Family failed");
    return std::nullopt;
  }
  std::optional<std::string> imagePath =
      imagePathOf(fileName, *ini.value(kFirmwareData, "Location"), package.imageFolder);
  if (!imagePath) return std::nullopt;
  package.imagePath = std::move(*imagePath);

  // With `any` as the limit, a value is refused only when it does not fit in 32 bits.
  const uint32_t any = 0xFFFFFFFF;
  const bool ok =
      values.read(kMinimumRequirements, "MinSWVersionMajor", 10, any, package.minSoftware.major) &&
      values.read(kMinimumRequirements, "MinSWVersionMinor", 10, any, package.minSoftware.minor) &&
      values.read(kMinimumRequirements, "MinSWVersionBuild", 10, any, package.minSoftware.build) &&
      values.read(kMinimumRequirements, "MinFWVersionNumber", 16, 0xFF,
                  package.minFirmware.number) &&
      values.read(kMinimumRequirements, "MinFWVersionRelease", 16, 0xFF,
                  package.minFirmware.release) &&
      values.read(kMinimumRequirements, "MinFWVersionBuild", 16, 0xFFFF,
                  package.minFirmware.build) &&
      values.read(kMinimumRequirements, "DowngradeAllowNumber", 16, 0xFF,
                  package.downgradeLimit.number) &&
      values.read(kMinimumRequirements, "DowngradeAllowRelease", 16, 0xFF,
                  package.downgradeLimit.release) &&
      values.read(kMinimumRequirements, "DowngradeAllowBuild", 16, 0xFFFF,
                  package.downgradeLimit.build) &&
      values.read(kProtocolOverrides, "MaxSinglePacketAttempts", 10, any,
                  package.overrides.maxSinglePacketAttempts) &&
      values.read(kProtocolOverrides, "MaxTimeRequiredForCRCInMS", 10, any,
                  package.overrides.maxTimeRequiredForCrcMs) &&
      values.read(kProtocolOverrides, "MaxTimeRequiredForUSBEnumInMS", 10, any,
                  package.overrides.maxTimeRequiredForUsbEnumMs) &&
      values.read(kProtocolOverrides, "PingDelayInMS", 10, any, package.overrides.pingDelayMs) &&
      values.read(kProtocolOverrides, "MaxDFUAckTimeInMS", 10, any,
                  package.overrides.maxDfuAckTimeMs) &&
      values.read(kProtocolOverrides, "TotalAcceptableDelayInMS", 10, any,
                  package.overrides.totalAcceptableDelayMs);
  // Any value out of range skips the file. Missing keys leave 0, meaning no requirement or no
  // override.
  if (!ok) return std::nullopt;

  // Checks against the device.
  if (device.hardwareRevision != 0 && package.hardwareRevision != 0 &&
      device.hardwareRevision != package.hardwareRevision) {
    Log(kLogWarning, "%s file skipped due to HW Revision check.", file);
    return std::nullopt;
  }
  // Compared as major, minor, build in that order; all zero means no software requirement.
  if (package.minSoftware != SoftwareVersion{} && package.minSoftware > kEngineSoftwareVersion) {
    Log(kLogWarning, "%s file skipped due to SW Version check.", file);
    return std::nullopt;
  }
  // A device below the package's minimum firmware cannot take it.
  if (!package.minFirmware.isZero() && levelOf(device.version) < package.minFirmware) {
    Log(kLogWarning, "%s file skipped due to FW Version check.", file);
    return std::nullopt;
  }
  return package;
}

std::optional<std::string> FSRepository::metafileText(const std::string& path,
                                                      const MetafileKeys& keys) const {
  Log(kLogVerbose, "Opening encrypted file :'%s'.", path.c_str());
  // Reads at most kMaxMetafileSize bytes; a failed read or decipher gives std::nullopt, which
  // skips the file.
  const std::optional<std::vector<unsigned char>> bytes =
      platform::fs::readFile(path, kMaxMetafileSize);
  if (!bytes) {
    Log(kLogWarning, "Meta file reading failed!");
    return std::nullopt;
  }
  Log(kLogVerbose, "Read %zu bytes from file.", bytes->size());
  std::optional<MetafileText> text = decipherMetafile(*bytes, keys);
  if (!text) {
    Log(kLogWarning, "Decryption failed for metafile [%s]", path.c_str());
    return std::nullopt;
  }
  return std::move(text->text);
}

std::optional<std::string> FSRepository::imagePathOf(const std::string& fileName,
                                                     const std::string& location,
                                                     std::string& folder) const {
  namespace fs = std::filesystem;
  // Metafiles made on Windows separate folders with backslashes.
  std::string relative = location;
  // Metafiles written on Windows use backslashes between folders.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // A name with a NUL byte is not the name the file system would open (it ends there).
  bool inside = !relative.empty() && relative.front() != '/' && !isDotDot(relative) &&
                relative.find('\0') == std::string::npos;
  fs::path resolved;
  std::error_code ec;
  // Links in the root are resolved so that lexically_relative compares it with the resolved
  // target. A root that cannot be resolved counts as outside.
  const fs::path root = fs::canonical(directory_, ec);
  if (inside && !ec) {
    // Where every link leads, a link to what does not exist yet too: the image must be
    // inside the folder then.
    const std::optional<fs::path> target = followLinks(root, relative);
    // With root /opt/fw, the target /opt/fw/img/a.hex gives "img/a.hex", which is inside.
    // /opt/other/a.hex gives "../other/a.hex", and the root itself gives ".", and both are
    // refused.
    const fs::path rest = target ? target->lexically_relative(root) : fs::path();
    inside = !rest.empty() && rest != "." && *rest.begin() != "..";
    if (inside) resolved = *target;
  } else {
    inside = false;
  }
  if (!inside) {
    Log(kLogWarning, "%s file skipped. Location [%s] leads out of the firmware folder",
        fileName.c_str(), location.c_str());
    return std::nullopt;
  }
  // The folder is only set when the path is accepted.
  folder = root.string();
  return resolved.string();
}

// On failure the result is ROVA_RESOURCE_ERROR and package.image stays empty.
ROVASTATUS FSRepository::loadImage(FirmwarePackage& package) {
  std::optional<std::vector<unsigned char>> bytes;
  if (package.imageFolder.empty()) {
    bytes = platform::fs::readFile(package.imagePath, kMaxImageSize);
  } else {
    // A link put in place since the search would lead anywhere: none is followed.
    const std::filesystem::path relative =
        std::filesystem::path(package.imagePath).lexically_relative(package.imageFolder);
    // The path is made relative to the folder again so that readFileBeneath opens it from there.
    bytes = platform::fs::readFileBeneath(package.imageFolder, relative.string(), kMaxImageSize);
  }
  if (!bytes) {
    Log(kLogWarning, "Binary file %s reading failed!", package.imagePath.c_str());
    return ROVA_RESOURCE_ERROR;
  }
  Log(kLogVerbose, "Read %zu bytes from binary file %s", bytes->size(), package.imagePath.c_str());
  package.image = std::move(*bytes);
  return ROVA_SUCCESS;
}

std::string firmwareDirectory() {
  return firmwareDirectory(programFolder());
}

// When both the folder beside the program and the registry value fail, the result is empty and
// findPackage then finds nothing.
std::string firmwareDirectory(const std::string& programFolder) {
  if (!programFolder.empty()) {
    const std::string beside = programFolder + "/Firmware";
    std::error_code ec;
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  using platform::registry::Key;
  Key key;
  std::string path;
  platform::registry::Status status =
      Key::open(platform::registry::Hive::LocalMachine, kEngineRegistryKey, key);
  if (status == platform::registry::kSuccess) status = key.readString(kDfuBinaryPathValue, path);
  if (status != platform::registry::kSuccess) {
    Log(kLogWarning, "NO key available/readable with the needed DFU Binary path [Error %ld]",
        status);
    return {};
  }
  return path;
}

// A newer package gives AVAILABLE with that package's name. Otherwise the result is UPTODATE,
// named after the device's own version.
FirmwareOffer judgeFirmware(FirmwareRepository& repository, const DeviceFirmware& device) {
  if (std::optional<FirmwarePackage> package =
          repository.findPackage(device, PackageSelection::NewestNewer)) {
    return {ROVA_DFU_STATUS_AVAILABLE, package->name()};
  }
  Log(kLogVerbose, "No new firmware available for the device");
  return {ROVA_DFU_STATUS_UPTODATE, FirmwareName(device.version)};
}

}  // namespace engine
