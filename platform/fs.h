// Known folders, private temporary files, file search and directory change notification.
//
// On Windows the folders are the shell's known folders (Documents; LocalAppData\Arvex for the
// user's data; ProgramData, which the maker's programs share, for the machine's), each
// replaced by $ARVEX_DOCUMENTS_DIR, $ARVEX_USER_DATA_DIR or $ARVEX_COMMON_DATA_DIR when set
// (tests); the temporary folder is GetTempPathW's (TMP, TEMP). Paths are UTF-8 with
// backslashes. A temporary file takes the permissions its folder passes on (the user's own
// temporary folder is private to the user); a read beneath a folder refuses reparse points
// (symbolic links, junctions) as it refuses links on Linux.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::fs {

// The user's Documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents.
// std::nullopt when no home folder is known. The folder is not created.
std::optional<std::string> documentsDir();
// The user's temporary folder: $TMPDIR, else /tmp.
std::string tempDir();
// Per-user application data: $XDG_DATA_HOME/arvex, else ~/.local/share/arvex (created).
std::optional<std::string> userDataDir();
// Machine-wide application data: $ARVEX_COMMON_DATA_DIR, else /var/lib/arvex when writable,
// else the per-user data folder (created).
std::optional<std::string> commonDataDir();

// Creates a new, uniquely named file in `dir` readable and writable by the user alone
// (mode 0600). Returns its path, or std::nullopt (errno tells why).
std::optional<std::string> createTempFile(const std::string& dir, const std::string& prefix = "");

// Reads a whole regular file up to maxBytes; std::nullopt when it cannot be opened, is not
// a regular file, is larger than maxBytes or cannot be read whole.
std::optional<std::vector<unsigned char>> readFile(const std::string& path, size_t maxBytes);
// As readFile, for a file below `dir` that `relative` names by plain names separated by '/'
// ("." and ".." refused), following no symbolic link below `dir`: a link in place of the
// file or of any folder on the way fails the read.
std::optional<std::vector<unsigned char>> readFileBeneath(const std::string& dir,
                                                          const std::string& relative,
                                                          size_t maxBytes);

// Names (not paths) of the regular files in `dir` that match `pattern` ('*' and '?'),
// compared without regard to ASCII case, sorted by name. Empty when the folder is missing.
std::vector<std::string> findFiles(const std::string& dir, const std::string& pattern);
bool matchPattern(const std::string& pattern, const std::string& name);

// Watches one folder (not its subfolders) for files created, deleted and renamed.
class DirectoryWatcher {
 public:
  enum class Change { Created, Deleted, RenamedFrom, RenamedTo, Modified };
  using Callback = std::function<void(Change, const std::string& name)>;

  // Starts a thread that calls `callback` for every change; nullptr on failure.
  static std::unique_ptr<DirectoryWatcher> start(const std::string& dir, Callback callback);
  ~DirectoryWatcher();  // stops and joins the thread
  void stop();

  struct Impl;

 private:
  explicit DirectoryWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::fs
