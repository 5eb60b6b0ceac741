// Known folders from the shell, each with the override tests give it, and the temporary
// folder from GetTempPathW (which honours TMP and TEMP).
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/src/win32/env.h"
#include "platform/src/win32/wide.h"

namespace platform::fs {
namespace {

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') result = win32::toUtf8(path);
  CoTaskMemFree(path);
  return result;
}

// Creates the folder and its missing parents; false when it is not a folder afterwards.
bool makeDirs(const std::string& utf8) {
  std::error_code ec;
  const std::filesystem::path path(win32::toWide(utf8));
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

// The override, else the known folder with `below` added; created when `create`.
std::optional<std::string> folder(const char* override, REFKNOWNFOLDERID id, const char* below,
                                  bool create) {
  std::optional<std::string> dir = win32::envValue(override);
  if (!dir) {
    dir = knownFolder(id);
    if (dir && *below != '\0') *dir += std::string("\\") + below;
  }
  if (!dir) return std::nullopt;
  if (create && !makeDirs(*dir)) return std::nullopt;
  return dir;
}

}  // namespace

std::optional<std::string> documentsDir() {
  return folder("ARVEX_DOCUMENTS_DIR", FOLDERID_Documents, "", false);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring dir = (n > 0 && n <= MAX_PATH) ? std::wstring(buf, n) : std::wstring(L".");
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win32::toUtf8(dir);
}

std::optional<std::string> userDataDir() {
  return folder("ARVEX_USER_DATA_DIR", FOLDERID_LocalAppData, "Arvex", true);
}

// ProgramData itself: the machine-wide folder that the vendor's programs share.
std::optional<std::string> commonDataDir() {
  return folder("ARVEX_COMMON_DATA_DIR", FOLDERID_ProgramData, "", true);
}

}  // namespace platform::fs
