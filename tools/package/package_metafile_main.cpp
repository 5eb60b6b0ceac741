// arvex-package-metafile: enciphers a firmware metafile for the firmware folder, or shows
// what an enciphered one holds (see kUsage).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/metafile.h"

namespace {

// Printed to stdout for --help, and to stderr after a usage error.
constexpr char kUsage[] =
    "Usage: arvex-package-metafile [--decipher] [--default-keys] INPUT OUTPUT\n"
    "\n"
    "Enciphers the metafile INPUT (an INI text such as RQR_39_02_0034.ini) into OUTPUT, the\n"
    "form the receiver engine reads from its firmware folder. The pass phrase, vector and\n"
    "marker are those of the engine: the machine settings MetafilePassPhrase (string),\n"
    "MetafileVector (8 bytes) and MetafileMarker (string) under SOFTWARE\\KESTOVA\\TESSEL,\n"
    "and the built-in defaults for those not set.\n"
    "\n"
    "  --decipher      write the INI text of the enciphered metafile INPUT to OUTPUT\n"
    "  --default-keys  use the built-in defaults, whatever the settings say (for sample\n"
    "                  packages that must read the same on every machine)\n"
    "  --help          show this text\n";

// Inputs larger than 1 MiB are refused.
constexpr size_t kMaxInput = 1 << 20;

// Returns nullopt when the file cannot be opened, a read fails or it is too large. An empty file
// yields an empty vector.
std::optional<std::vector<uint8_t>> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || bytes.size() > kMaxInput) return std::nullopt;
  return bytes;
}

bool writeAll(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Written beside the target and renamed, so a build never sees half a file.
  std::filesystem::path temporary = path;
  // The temporary file is the target path with ".tmp" appended, in the same directory.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code error;
  // Replaces an existing target.
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

// Prints the message and the path, and gives exit status 1 for main to return.
int fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "arvex-package-metafile: %s %s\n", what, path.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool decipher = false;
  bool defaultKeys = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // --help is acted on where it appears, so any later arguments are ignored.
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--decipher") {
      decipher = true;
    } else if (arg == "--default-keys") {
      defaultKeys = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      std::fprintf(stderr, "arvex-package-metafile: unknown option %s\n\n%s", argv[i], kUsage);
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  // Exactly one input and one output are required; otherwise the usage is shown with status 2.
  if (files.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  const engine::MetafileKeys keys =
      defaultKeys ? engine::MetafileKeys::defaults() : engine::MetafileKeys::fromSettings();
  // An empty pass phrase is refused before any file is read.
  if (keys.key().empty()) {
    std::fputs("arvex-package-metafile: the pass phrase setting is empty\n", stderr);
    return 1;
  }
  const std::optional<std::vector<uint8_t>> input = readAll(files[0]);
  if (!input) return fail("cannot read", files[0]);

  std::optional<std::vector<uint8_t>> output;
  if (decipher) {
    const auto marker = keys.markerBytes();
    // The marker is checked first, so a plain INI file gets its own message instead of a
    // deciphering failure.
    if (input->size() < marker.size() ||
        !std::equal(marker.begin(), marker.end(), input->begin())) {
      return fail("does not start with the marker of an enciphered metafile:", files[0]);
    }
    const auto text = engine::decipherMetafile(*input, keys);
    // Fails both when deciphering fails and when the result does not report enciphered input.
    if (!text || !text->enciphered)
      return fail("not an enciphered metafile of these keys:", files[0]);
    // The deciphered text is written out as raw bytes.
    output.emplace(text->text.begin(), text->text.end());
  } else {
    output = engine::encipherMetafile(*input, keys);
    if (!output) return fail("cannot encipher", files[0]);
  }
  // The output is written only after the whole result is ready.
  if (!writeAll(files[1], *output)) return fail("cannot write", files[1]);
  return 0;
}
