// arvex-make-sample-firmware: writes sample firmware images (see --help).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/firmware/sample_firmware.h"

namespace {

// This text is printed for --help, and again after each usage error.
constexpr char kUsage[] =
    "Usage: arvex-make-sample-firmware [options] OUTDIR\n"
    "\n"
    "Without options, writes the sample images the tool embeds into OUTDIR:\n"
    "MPM01_D0.dfu, RQI01_D0.dfu and receiver.hex; an older receiver image for downgrade\n"
    "tests, older-receiver/receiver.hex (39.01.0020); and the firmware package of the\n"
    "receiver image for the engine's firmware folder, repository/RQR_39_02_0034.ini and\n"
    "repository/RQR_39_02_0034.hex.\n"
    "\n"
    "One mouse container instead:\n"
    "  --tag=TAG          container tag (8 characters), e.g. MPM01_D0 or RQI01_D0\n"
    "  --version=X.Y.Z    version the mouse reports afterwards (default 3.3.21)\n"
    "  --size=BYTES       container size, at most 1048576 (default: that of the tag's\n"
    "                     sample image)\n"
    "  --bad-crc          store a CRC that does not match the data\n"
    "  --output=NAME      file name in OUTDIR (default TAG.dfu)\n"
    "\n"
    "One receiver image instead:\n"
    "  --receiver         write a receiver HEX image\n"
    "  --receiver-version=NN.RR.BBBB  hexadecimal number, release, build (default 39.02.0034)\n"
    "  --bad-crc          store a CRC that does not match the data\n"
    "  --output=NAME      file name in OUTDIR (default receiver.hex)\n"
    "  --receiver-package write it as a firmware package instead: RQR_NN_RR_BBBB.ini (the\n"
    "                     plain metafile) and RQR_NN_RR_BBBB.hex\n";

bool writeFile(const std::filesystem::path& path, const void* data, size_t size) {
  // Written beside the target and renamed, so a build never sees half an image.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    // trunc overwrites a .tmp left over from an earlier run.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A file that could not be opened also lands here, because writing to a failed stream leaves
    // it failed.
    if (!out.flush()) {
      std::fprintf(stderr, "arvex-make-sample-firmware: cannot write %s\n", path.string().c_str());
      return false;
    }
  }
  std::error_code error;
  // On success, rename replaces any existing image at the target path.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::fprintf(stderr, "arvex-make-sample-firmware: cannot write %s: %s\n", path.string().c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

bool writeContainer(const std::filesystem::path& path,
                    const sample_firmware::MouseContainerOptions& options) {
  auto image = sample_firmware::makeMouseContainer(options);
  return writeFile(path, image.data(), image.size());
}

bool writeReceiver(const std::filesystem::path& path,
                   const sample_firmware::ReceiverImageOptions& options) {
  std::string hex = sample_firmware::makeReceiverHex(options);
  return writeFile(path, hex.data(), hex.size());
}

// The .hex is written before the .ini, and && skips the .ini if the image fails. Both names come
// from the version: per the usage text, 39.02.0034 gives RQR_39_02_0034.
bool writePackage(const std::filesystem::path& dir,
                  const sample_firmware::ReceiverImageOptions& options) {
  const std::string name = sample_firmware::receiverPackageName(options.version);
  const std::string ini = sample_firmware::makeReceiverPackageIni(options.version);
  return writeReceiver(dir / (name + ".hex"), options) &&
         writeFile(dir / (name + ".ini"), ini.data(), ini.size());
}

// An existing folder is not an error for create_directories.
bool makeFolder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "arvex-make-sample-firmware: cannot create %s: %s\n", dir.string().c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

// Its start block counts the data blocks in 16 bits: 65,535 of them and the start block.
constexpr size_t kLargestContainer = (0xFFFF + 1) * sample_firmware::kBlockSize;

// A file name that stays inside the folder it is put in: no folder separator, and not the
// folder itself or its parent.
bool plainName(std::string_view name) {
  // Only '/' is checked as a separator.
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The whole text must be a number in the given base, so "12a" fails in base 10 but "2A" passes in
// base 16. Empty text and values that overflow T are both rejected.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The text is split at its first two dots and each part is read as hex, so "39.02.0034" gives
// number 0x39, release 0x02 and build 0x34. Any further dot stays in the build text and makes it
// fail.
bool parseReceiverVersion(std::string_view text, sample_firmware::ReceiverVersion& out) {
  size_t first = text.find('.');
  size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  // Fewer than two dots is rejected here.
  if (second == std::string_view::npos) return false;
  return parseNumber(text.substr(0, first), out.number, 16) &&
         parseNumber(text.substr(first + 1, second - first - 1), out.release, 16) &&
         parseNumber(text.substr(second + 1), out.build, 16);
}

// %.*s is used because a string_view need not end in a NUL. Returning 2 lets main return the call
// directly.
int usageError(const char* message, std::string_view detail) {
  std::fprintf(stderr, "arvex-make-sample-firmware: %s%.*s\n\n%s", message,
               static_cast<int>(detail.size()), detail.data(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sample_firmware::MouseContainerOptions container;
  sample_firmware::ReceiverImageOptions receiver;
  bool oneContainer = false, oneReceiver = false, sizeGiven = false, badCrc = false,
       package = false;
  std::string output, outdir;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // This matches only "NAME=VALUE" exactly: "--tag" alone or "--tagx=1" gives nullopt, while
    // "--tag=" gives an empty value.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (auto tag = value("--tag")) {
      if (tag->size() != 8) return usageError("a tag has 8 characters: ", *tag);
      // The tag also names the file (TAG.dfu): it must not lead out of OUTDIR.
      if (!plainName(*tag)) return usageError("a tag names a file and holds no '/': ", *tag);
      container.tag = std::string(*tag);
      oneContainer = true;
    } else if (auto version = value("--version")) {
      auto parsed = sample_firmware::parseMouseVersion(*version);
      if (!parsed) return usageError("bad version: ", *version);
      container.version = *parsed;
      oneContainer = true;
    } else if (auto size = value("--size")) {
      if (!parseNumber(*size, container.size)) return usageError("bad size: ", *size);
      if (container.size > kLargestContainer)
        return usageError("a container holds at most 1048576 bytes: ", *size);
      // sizeGiven keeps a chosen size from being replaced by the default for the second tag.
      sizeGiven = oneContainer = true;
    } else if (arg == "--bad-crc") {
      // --bad-crc picks no mode by itself; the checks after the loop reject it when no mode was
      // chosen.
      badCrc = true;
    } else if (auto name = value("--output")) {
      if (!plainName(*name)) return usageError("--output takes a plain file name: ", *name);
      output = std::string(*name);
    } else if (arg == "--receiver") {
      oneReceiver = true;
    } else if (arg == "--receiver-package") {
      // A package is a receiver image too, so it sets both flags.
      oneReceiver = package = true;
    } else if (auto version = value("--receiver-version")) {
      if (!parseReceiverVersion(*version, receiver.version))
        return usageError("bad receiver version: ", *version);
      oneReceiver = true;
    } else if (!arg.empty() && arg[0] != '-' && outdir.empty()) {
      outdir = std::string(arg);
    } else {
      return usageError("unexpected argument: ", arg);
    }
  }
  if (outdir.empty()) return usageError("no output folder", "");
  if (oneContainer && oneReceiver)
    return usageError("a container or a receiver image, not both", "");
  if (!oneContainer && !oneReceiver && (badCrc || !output.empty()))
    return usageError("--bad-crc and --output need --tag, --version, --size or --receiver", "");
  if (package && !output.empty())
    return usageError("a package is named after its version: no --output", "");

  const std::filesystem::path dir = outdir;
  if (!makeFolder(dir)) return 1;

  if (oneContainer) {
    // Without --size, the second tag gets its own sample size. Every other tag keeps the default
    // in the options.
    if (!sizeGiven && container.tag == sample_firmware::kSecondTag)
      container.size = sample_firmware::kSecondContainerSize;
    container.corruptCrc = badCrc;
    // The default name is the tag plus ".dfu", which plainName has already kept inside OUTDIR.
    return writeContainer(dir / (output.empty() ? container.tag + ".dfu" : output), container) ? 0
                                                                                               : 1;
  }
  if (oneReceiver) {
    receiver.corruptCrc = badCrc;
    if (package) return writePackage(dir, receiver) ? 0 : 1;
    return writeReceiver(dir / (output.empty() ? "receiver.hex" : output), receiver) ? 0 : 1;
  }
  // With no mode chosen, every sample is written in order. && stops at the first failure, so later
  // files, including their folders, are not made.
  sample_firmware::ReceiverImageOptions older;
  older.version = sample_firmware::kOlderReceiverVersion;
  bool ok = writeContainer(dir / "MPM01_D0.dfu", sample_firmware::mainContainerOptions()) &&
            writeContainer(dir / "RQI01_D0.dfu", sample_firmware::secondContainerOptions()) &&
            writeReceiver(dir / "receiver.hex", receiver) && makeFolder(dir / "older-receiver") &&
            writeReceiver(dir / "older-receiver" / "receiver.hex", older) &&
            makeFolder(dir / "repository") && writePackage(dir / "repository", receiver);
  return ok ? 0 : 1;
}
