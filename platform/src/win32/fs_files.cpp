// Private temporary files, bounded whole-file reads and file-name pattern search.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/fs.h"
#include "platform/src/win32/wide.h"

namespace platform::fs {
namespace {

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::string randomName(size_t length) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name;
  for (size_t i = 0; i < length; ++i) name += kChars[pick(rng)];
  return name;
}

// Opens without following a reparse point (a symbolic link or junction) at the name itself;
// the sharing mode leaves out delete, so nobody renames or replaces what we hold open.
Handle openNoFollow(const std::wstring& path, bool folder) {
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  return Handle(CreateFileW(path.c_str(), folder ? FILE_READ_ATTRIBUTES : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                            nullptr));
}

bool isPlain(const Handle& h, bool folder) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  return ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

// Reads the whole file open on `h` (up to maxBytes).
std::optional<std::vector<unsigned char>> readOpened(const Handle& h, size_t maxBytes) {
  LARGE_INTEGER size;
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    return std::nullopt;
  }
  // Read one byte more than allowed, so a file that grew since the size was taken is caught.
  std::vector<unsigned char> data(static_cast<size_t>(size.QuadPart) + 1);
  size_t got = 0;
  for (;;) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(h.get(), data.data() + got, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    got += n;
    if (got > maxBytes) return std::nullopt;
    if (got == data.size())
      data.resize(std::min(maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX, got * 2));
  }
  data.resize(got);
  return data;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::optional<std::string> createTempFile(const std::string& dir, const std::string& prefix) {
  if (prefix.find_first_of("/\\:") != std::string::npos) {
    errno = EINVAL;  // the file must land in `dir` itself
    return std::nullopt;
  }
  const std::string base = dir.empty() ? std::string(".") : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base;
    if (!isSeparator(path.back())) path += '\\';
    path += prefix + randomName(8);
    // CREATE_NEW never opens what is there already. The file takes the folder's inherited
    // permissions: the user's own temporary folder is private to the user.
    HANDLE h = CreateFileW(win32::toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      errno = errnoOf(error);
      return std::nullopt;
    }
  }
  errno = EEXIST;
  return std::nullopt;
}

std::optional<std::vector<unsigned char>> readFile(const std::string& path, size_t maxBytes) {
  // Follows links, as the name is the caller's to choose; a folder fails to open without
  // FILE_FLAG_BACKUP_SEMANTICS, and a pipe or device is refused by its type.
  Handle h(CreateFileW(win32::toWide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::nullopt;
  return readOpened(h, maxBytes);
}

std::optional<std::vector<unsigned char>> readFileBeneath(const std::string& dir,
                                                          const std::string& relative,
                                                          size_t maxBytes) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(start, end - start);
    if (name == "." || name == "..") return std::nullopt;
    // A backslash or colon would be a separator, a drive or a stream here, and Windows drops
    // trailing dots and blanks (".. " names the parent): all refused.
    if (name.find_first_of("\\:") != std::string::npos) return std::nullopt;
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return std::nullopt;
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  // Each folder on the way is held open, checked and kept from being renamed or replaced
  // until the file is open, so the path cannot be redirected between the checks.
  std::vector<Handle> held;
  std::string path = dir;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    path += "\\" + names[i];
    Handle folder = openNoFollow(win32::toWide(path), true);
    if (!folder.valid() || !isPlain(folder, true)) return std::nullopt;
    held.push_back(std::move(folder));
  }
  path += "\\" + names.back();
  Handle file = openNoFollow(win32::toWide(path), false);
  if (!file.valid() || !isPlain(file, false)) return std::nullopt;
  return readOpened(file, maxBytes);
}

std::vector<std::string> findFiles(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  // All names, matched here: the system's own wildcards also match short 8.3 names and
  // treat "*.*" and trailing dots in ways the other build does not.
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(win32::toWide(dir + "\\*").c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string name = win32::toUtf8(data.cFileName);
    if (matchPattern(pattern, name)) names.push_back(std::move(name));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::fs
