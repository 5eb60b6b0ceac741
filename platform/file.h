// Files the tool and its libraries write themselves: logs appended to while others read them,
// small files replaced whole, and the folders they live in.
//
// Nothing here follows a link at the name it is given: whoever can write a folder could
// otherwise aim a link there at any file this process may write (root's files, when root runs
// the tool with a user's environment). A link is refused; the folders on the way to a path are
// followed, since the caller names them. Only regular files are opened: a pipe, a device or a
// folder at a file's name fails the call.
//
// Every call that fails returns false (or an empty result) and leaves the system's reason in
// lastError(). Permissions are POSIX modes (0600, 0700, ...); on Windows a new file or folder
// takes the access rules of the folder it is made in, and the mode is not used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::file {

// The reason the last failed call of this thread failed: errno on Linux, GetLastError() on
// Windows.
int lastError();
// The system's text for such a number.
std::string errorText(int error);

enum class Kind { Missing, File, Folder, Link, Other };
struct Entry {
  Kind kind = Kind::Missing;
  uint64_t size = 0;  // of a file
  // A file this process may run (on Windows every file: the system judges by its content).
  bool executable = false;
};
// What is at `path`; a link there is Kind::Link unless followLink. Kind::Missing when nothing
// is there (lastError() then tells which part was missing); std::nullopt when it cannot be
// told.
std::optional<Entry> inspect(const std::string& path, bool followLink = false);

enum class Mode {
  Append,    // every write goes to the end of what is there
  Truncate,  // emptied first
};

// A regular file open for reading and writing, made with the permissions given when it was
// missing. Others may read, write, rename and delete it while it is open (on Windows too).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const;
  // Writes all of `bytes`; a short write goes on where it stopped.
  bool write(std::string_view bytes);
  // Makes what was written durable.
  bool flush();
  std::optional<uint64_t> size() const;
  // Reads exactly `count` bytes from `offset`.
  bool readAt(uint64_t offset, char* data, size_t count) const;
  // Closes the file; false when the system reports that a write was lost.
  bool close();

#ifdef _WIN32
  explicit File(void* handle) : handle_(handle) {}

 private:
  void* handle_ = nullptr;
#else
  explicit File(int fd) : fd_(fd) {}

 private:
  int fd_ = -1;
#endif
};

// A folder whose files are opened by name. On Linux it stays the folder that was opened even
// when its path is later taken by a link; on Windows it cannot be renamed or deleted while
// it is open.
class Folder {
 public:
  // The folder at `path`.
  static std::optional<Folder> open(const std::string& path);
  // The folder `name` in this one, made with `permissions` when missing.
  std::optional<Folder> subfolder(const std::string& name, unsigned permissions) const;

  File openFile(const std::string& name, Mode mode, unsigned permissions) const;
  // The whole file, when it is no larger than maxBytes.
  std::optional<std::string> readFile(const std::string& name, size_t maxBytes) const;
  // Replaces the file `name` whole, so that a reader (or a crash at any point) finds either the
  // old content or the new one: a new file beside it is written, made durable and renamed over
  // it; on Linux the rename itself is made durable too. A link at the name is replaced, never
  // followed. The new file gets `permissions`.
  bool replaceFile(const std::string& name, std::string_view bytes, unsigned permissions) const;
  // Removes the file `name` (a link there: the link itself); true when it is gone.
  bool removeFile(const std::string& name) const;

  const std::string& path() const { return path_; }

  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

 private:
  Folder() = default;
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The same for a path, in the folder of that path.
File openFile(const std::string& path, Mode mode, unsigned permissions);
std::optional<std::string> readFile(const std::string& path, size_t maxBytes);
bool replaceFile(const std::string& path, std::string_view bytes, unsigned permissions = 0600);
bool removeFile(const std::string& path);

// The folder part of a path ("." for a bare name); on Windows '\\' separates names too.
std::string folderOf(const std::string& path);

// Creates the folder and the missing folders above it, new ones with `permissions`; true when
// it is a folder afterwards (one a link points to counts).
bool createFolders(const std::string& path, unsigned permissions);
// Renames the file `from` to `to`, replacing a file there.
bool renameFile(const std::string& from, const std::string& to);

}  // namespace platform::file
