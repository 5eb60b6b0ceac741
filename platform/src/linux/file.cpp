// Files and folders through descriptors: every file is opened relative to its folder's
// descriptor with O_NOFOLLOW, so the name is resolved once and a link there fails the open.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace platform::file {
namespace {

// Keeps errno across the clean-up after a failure, so lastError() tells the first reason.
class KeepErrno {
 public:
  // Captures errno on construction and puts it back on destruction, so the calls made in between
  // cannot change it.
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

void closeQuietly(int fd) {
  KeepErrno keep;
  ::close(fd);
}

// Splits a path into its folder and its last name ("." for a bare name).
std::pair<std::string, std::string> split(const std::string& path) {
  // Examples: "a/b/c" gives {"a/b","c"}, "/x" gives {"/","x"}, and "dir/" gives {"dir",""}, whose
  // empty name plainName then rejects.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool plainName(const std::string& name) {
  // Rejects any name that would refer to the folder itself, its parent, or a deeper path, setting
  // EINVAL for the caller.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A regular file at `name` in the folder `dir`, never through a link. O_NONBLOCK: a pipe put
// at the name must not hang the open before the type is checked.
int openRegular(int dir, const std::string& name, int flags, unsigned permissions) {
  if (!plainName(name)) return -1;
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(permissions));
  if (fd < 0) return -1;
  struct stat st {};
  // If fstat fails, its errno is kept. If it succeeds on something that is not a regular file,
  // errno is set to EINVAL.
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    if (known) errno = EINVAL;
    closeQuietly(fd);
    return -1;
  }
  // Regular files never block; clear the flag so nothing later depends on it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Loops over short writes and retries on EINTR. A zero-byte write becomes EIO so the loop cannot
// spin forever.
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string tempName(const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  std::string temp = "." + name + ".";
  uint64_t value = random();
  // Appends 12 hex digits from the low 48 bits, lowest nibble first, giving ".name.<12 digits>".
  for (int i = 0; i < 12; ++i, value >>= 4) temp.push_back(kDigits[value & 0xF]);
  return temp;
}

}  // namespace

int lastError() {
  return errno;
}

std::string errorText(int error) {
  return std::strerror(error);
}

std::optional<Entry> inspect(const std::string& path, bool followLink) {
  struct stat st {};
  const int result = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) {
    // A missing path is not an error: it yields a default Entry, and nullopt is returned only for
    // other failures.
    if (errno == ENOENT) return Entry{};
    return std::nullopt;
  }
  Entry entry;
  if (S_ISREG(st.st_mode)) {
    entry.kind = Kind::File;
    entry.size = static_cast<uint64_t>(st.st_size);
    // Executability is checked by a separate call on the path, against the process's real ids.
    entry.executable = ::access(path.c_str(), X_OK) == 0;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = Kind::Link;
  } else {
    entry.kind = Kind::Other;
  }
  return entry;
}

// --- File ---

File::~File() {
  if (fd_ >= 0) closeQuietly(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-move guard keeps the descriptor from being closed and then adopted.
    if (fd_ >= 0) closeQuietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::isOpen() const {
  return fd_ >= 0;
}

bool File::write(std::string_view bytes) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return writeAll(fd_, bytes);
}

bool File::flush() {
  return fd_ >= 0 ? ::fsync(fd_) == 0 : (errno = EBADF, false);
}

std::optional<uint64_t> File::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// fd_ is not checked; when it is -1, pread fails with EBADF.
bool File::readAt(uint64_t offset, char* data, size_t count) const {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, data + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // Reaching end of file before count bytes means the file is shorter than asked for.
      errno = EIO;  // the file is shorter than asked for
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool File::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // fd_ is reset before closing, so the destructor never closes the number a second time, even
  // when close fails.
  fd_ = -1;
  return ::close(fd) == 0;
}

// --- Folder ---

Folder::~Folder() {
  if (fd_ >= 0) closeQuietly(fd_);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) closeQuietly(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<Folder> Folder::open(const std::string& path) {
  // An empty path opens the current folder.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Folder folder;
  folder.path_ = path;
  folder.fd_ = fd;
  return folder;
}

std::optional<Folder> Folder::subfolder(const std::string& name, unsigned permissions) const {
  if (!plainName(name)) return std::nullopt;
  // An existing entry is accepted here and checked by the openat below; permissions apply only
  // when the folder is created.
  if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(permissions)) != 0 && errno != EEXIST) {
    return std::nullopt;
  }
  // A link at the name fails here (ELOOP, or ENOTDIR when it points at something else).
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Folder folder;
  folder.path_ = path_ + "/" + name;
  folder.fd_ = fd;
  return folder;
}

File Folder::openFile(const std::string& name, Mode mode, unsigned permissions) const {
  // Every mode opens read-write and creates the file if it is missing. Append adds O_APPEND, and
  // Truncate empties the file after the checks.
  const int flags = O_RDWR | O_CREAT | (mode == Mode::Append ? O_APPEND : 0);
  const int fd = openRegular(fd_, name, flags, permissions);
  if (fd < 0) return File();
  // Emptied only once it is known to be a regular file of ours.
  if (mode == Mode::Truncate && ::ftruncate(fd, 0) != 0) {
    closeQuietly(fd);
    return File();
  }
  return File(fd);
}

std::optional<std::string> Folder::readFile(const std::string& name, size_t maxBytes) const {
  const int fd = openRegular(fd_, name, O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  File file(fd);
  const auto size = file.size();
  if (!size) return std::nullopt;
  // The size is checked before allocating, so an oversized file costs no memory.
  if (*size > maxBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(*size), '\0');
  // The read uses the size taken at fstat; if the file has shrunk since, readAt fails with EIO.
  if (!file.readAt(0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

bool Folder::replaceFile(const std::string& name, std::string_view bytes,
                         unsigned permissions) const {
  if (!plainName(name)) return false;
  std::string temp;
  int fd = -1;
  // Retries only on EEXIST, up to 100 times, with a fresh random name each time. O_EXCL ensures
  // each open creates the file.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = tempName(name);
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Data is synced before the rename, so the name never points at contents that are not yet on
  // disk.
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (ok) {
    ok = ::close(fd) == 0;
  } else {
    closeQuietly(fd);
  }
  // renameat swaps the complete new file in place of the old one in a single step.
  if (ok) ok = ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0;
  if (!ok) {
    KeepErrno keep;
    ::unlinkat(fd_, temp.c_str(), 0);
    return false;
  }
  // The rename itself lasts only once the folder is synced.
  return ::fsync(fd_) == 0;
}

bool Folder::removeFile(const std::string& name) const {
  if (!plainName(name)) return false;
  // A missing file counts as already removed.
  return ::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

// --- by path ---

File openFile(const std::string& path, Mode mode, unsigned permissions) {
  // Resolves the folder by path once, then does the work relative to its descriptor.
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
  // Unlike the other path functions, this unlinks by full path; at a link, the link itself is
  // removed.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string folderOf(const std::string& path) {
  return split(path).first;
}

bool createFolders(const std::string& path, unsigned permissions) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Starting the search at 1 skips the root slash. For "/a/b/c" the parts are "/a", "/a/b" and
  // then "/a/b/c".
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    // Parts ending in '/' come from doubled or trailing slashes. For "a//b" or "a/b/", those parts
    // are skipped rather than passed to mkdir.
    if (!part.empty() && part.back() != '/' &&
        ::mkdir(part.c_str(), static_cast<mode_t>(permissions)) != 0 && errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A file already at the path passes mkdir as EEXIST, so this stat is what reports ENOTDIR.
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool renameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace platform::file
