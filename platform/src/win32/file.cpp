// Files and folders through handles. A file is opened on its own name with
// FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link or junction there is opened itself, seen
// and refused; other reparse points (a synced folder's placeholders) are ordinary files to the
// user and are opened through their filter, when that reaches the same file. A Folder holds
// its folder open without delete sharing, so the folder cannot be renamed away and replaced
// by a junction while names in it are opened.
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/src/win32/wide.h"

namespace platform::file {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A link at a name that must not be one.
constexpr DWORD kLinkRefused = ERROR_CANT_RESOLVE_FILENAME;

// Keeps the thread's last error across the clean-up after a failure.
class KeepError {
 public:
  KeepError() : saved_(GetLastError()) {}
  ~KeepError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

void closeQuietly(HANDLE handle) {
  KeepError keep;
  CloseHandle(handle);
}

std::wstring widePath(const std::string& path) {
  std::wstring wide = win32::toWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool plainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Opens `path` itself. A symbolic link or junction there is refused; another kind of reparse
// point is opened again through its filter, and kept only when that is the same file.
// `folder`: a folder is wanted, else a regular file.
HANDLE openNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  bool folder) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    closeQuietly(handle);
    return INVALID_HANDLE_VALUE;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
      CloseHandle(handle);
      SetLastError(kLinkRefused);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE through =
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    const bool same = through != INVALID_HANDLE_VALUE && sameFile(handle, through);
    closeQuietly(handle);
    if (!same) {
      if (through != INVALID_HANDLE_VALUE) CloseHandle(through);
      SetLastError(kLinkRefused);
      return INVALID_HANDLE_VALUE;
    }
    handle = through;
  }
  const bool isFolder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isFolder != folder || (!folder && GetFileType(handle) != FILE_TYPE_DISK)) {
    CloseHandle(handle);
    SetLastError(folder ? ERROR_DIRECTORY : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

bool writeAll(HANDLE handle, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += written;
  }
  return true;
}

std::string tempName(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  std::string temp = "." + name + ".";
  uint64_t value = random();
  for (int i = 0; i < 12; ++i, value >>= 4) temp.push_back(kDigits[value & 0xF]);
  return temp;
}

// FileRenameInfoEx, which the compiler's headers declare only for a later Windows target than
// the one we build for; the systems without it refuse the call and the classic rename is used.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file over `target` the POSIX way: a reader that has the old file open
// keeps reading it, and the name moves to the new file at once.
bool renameOver(HANDLE file, const std::wstring& target) {
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Older systems and file systems without that rename.
bool renameUnsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The classic rename, which fails while someone has the old file open; such a reader holds it
// for a moment only, so the rename is tried again for a short while.
bool moveOver(const std::wstring& from, const std::wstring& to) {
  DWORD pause = 1;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 10) {
      return false;
    }
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 100);
  }
}

// The folder's own handle: listing only, shared for reading and writing but not for deleting,
// which is what keeps it from being renamed or removed while we hold it.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

int lastError() {
  return static_cast<int>(GetLastError());
}

std::string errorText(int error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  if (wide.empty()) return "error " + std::to_string(error);
  return win32::toUtf8(wide);
}

std::optional<Entry> inspect(const std::string& path, bool followLink) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Entry{};
    return std::nullopt;
  }
  std::optional<Entry> entry;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    entry = Entry{};
    LARGE_INTEGER size{};
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(tag.ReparseTag)) {
      entry->kind = Kind::Link;
    } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry->kind = Kind::Folder;
    } else if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size)) {
      entry->kind = Kind::File;
      entry->size = static_cast<uint64_t>(size.QuadPart);
      entry->executable = true;
    } else {
      entry->kind = Kind::Other;
    }
  }
  closeQuietly(handle);
  return entry;
}

// --- File ---

File::~File() {
  if (handle_ != nullptr) closeQuietly(handle_);
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) closeQuietly(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool File::isOpen() const {
  return handle_ != nullptr;
}

bool File::write(std::string_view bytes) {
  if (handle_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return writeAll(handle_, bytes);
}

bool File::flush() {
  if (handle_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return FlushFileBuffers(handle_) != 0;
}

std::optional<uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (handle_ == nullptr || !GetFileSizeEx(handle_, &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

bool File::readAt(uint64_t offset, char* data, size_t count) const {
  size_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
    DWORD read = 0;
    if (!ReadFile(handle_, data + done, chunk, &read, &at)) return false;
    if (read == 0) {
      SetLastError(ERROR_HANDLE_EOF);  // the file is shorter than asked for
      return false;
    }
    done += read;
  }
  return true;
}

bool File::close() {
  if (handle_ == nullptr) return true;
  HANDLE handle = handle_;
  handle_ = nullptr;
  return CloseHandle(handle) != 0;
}

// --- Folder ---

Folder::~Folder() {
  if (handle_ != nullptr) closeQuietly(handle_);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = nullptr;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) closeQuietly(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

std::optional<Folder> Folder::open(const std::string& path) {
  const std::string where = path.empty() ? "." : path;
  HANDLE handle = CreateFileW(widePath(where).c_str(), kFolderAccess, kFolderShare, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return std::nullopt;
  }
  Folder folder;
  folder.path_ = path;
  folder.handle_ = handle;
  return folder;
}

std::optional<Folder> Folder::subfolder(const std::string& name, unsigned) const {
  if (!plainName(name)) return std::nullopt;
  const std::string path = path_ + "/" + name;
  const std::wstring wide = widePath(path);
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::nullopt;
  }
  HANDLE handle = openNoLink(wide, kFolderAccess, kFolderShare, OPEN_EXISTING, true);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  Folder folder;
  folder.path_ = path;
  folder.handle_ = handle;
  return folder;
}

File Folder::openFile(const std::string& name, Mode mode, unsigned) const {
  if (!plainName(name)) return File();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND.
  const DWORD access = mode == Mode::Append ? GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE
                                            : GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = openNoLink(widePath(path_ + "/" + name), access, kShareAll, OPEN_ALWAYS, false);
  if (handle == INVALID_HANDLE_VALUE) return File();
  // Emptied only once it is known to be a regular file of ours.
  if (mode == Mode::Truncate) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
      closeQuietly(handle);
      return File();
    }
  }
  return File(handle);
}

std::optional<std::string> Folder::readFile(const std::string& name, size_t maxBytes) const {
  if (!plainName(name)) return std::nullopt;
  HANDLE handle =
      openNoLink(widePath(path_ + "/" + name), GENERIC_READ, kShareAll, OPEN_EXISTING, false);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  File file(handle);
  const auto size = file.size();
  if (!size) return std::nullopt;
  if (*size > maxBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(*size), '\0');
  if (!file.readAt(0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

bool Folder::replaceFile(const std::string& name, std::string_view bytes, unsigned) const {
  if (!plainName(name)) return false;
  std::wstring temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temp = widePath(path_ + "/" + tempName(name));
    handle = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring target = widePath(path_ + "/" + name);
  bool ok = writeAll(handle, bytes) && FlushFileBuffers(handle);
  bool renamed = false;
  if (ok) {
    renamed = renameOver(handle, target);
    if (!renamed && !renameUnsupported(GetLastError())) ok = false;
  }
  if (ok) {
    ok = CloseHandle(handle) != 0;
  } else {
    closeQuietly(handle);
  }
  if (ok && !renamed) ok = moveOver(temp, target);
  if (!ok && !renamed) {
    KeepError keep;
    DeleteFileW(temp.c_str());
  }
  return ok;
}

bool Folder::removeFile(const std::string& name) const {
  if (!plainName(name)) return false;
  return file::removeFile(path_ + "/" + name);
}

// --- by path ---

File openFile(const std::string& path, Mode mode, unsigned permissions) {
  const auto [dir, name] = split(path);
  const auto folder = Folder::open(dir);
  return folder ? folder->openFile(name, mode, permissions) : File();
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  const auto [dir, name] = split(path);
  const auto folder = Folder::open(dir);
  return folder ? folder->readFile(name, maxBytes) : std::nullopt;
}

bool replaceFile(const std::string& path, std::string_view bytes, unsigned permissions) {
  const auto [dir, name] = split(path);
  const auto folder = Folder::open(dir);
  return folder && folder->replaceFile(name, bytes, permissions);
}

bool removeFile(const std::string& path) {
  if (DeleteFileW(widePath(path).c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string folderOf(const std::string& path) {
  return split(path).first;
}

bool createFolders(const std::string& path, unsigned) {
  const std::wstring wide = widePath(path);
  if (wide.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Every prefix up to a separator, then the whole; the drive or server parts simply fail.
  for (size_t end = wide.find(L'\\', 1);; end = wide.find(L'\\', end + 1)) {
    const std::wstring part = wide.substr(0, end);
    if (!part.empty() && part.back() != L'\\' && part.back() != L':') {
      CreateDirectoryW(part.c_str(), nullptr);
    }
    if (end == std::wstring::npos) break;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  return true;
}

bool renameFile(const std::string& from, const std::string& to) {
  return MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace platform::file
