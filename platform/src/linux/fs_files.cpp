// Private temporary files, bounded whole-file reads and file-name pattern search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/fs.h"

namespace platform::fs {

std::optional<std::string> createTempFile(const std::string& dir, const std::string& prefix) {
  if (prefix.find('/') != std::string::npos) {
    errno = EINVAL;  // the file must land in `dir` itself
    return std::nullopt;
  }
  std::string templ = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);  // mkstemp already does; keep it explicit against odd libcs
  ::close(fd);
  return templ;
}

namespace {

// Reads the whole regular file open on `fd` (up to maxBytes) and closes it.
std::optional<std::vector<unsigned char>> readOpened(int fd, size_t maxBytes) {
  std::optional<std::vector<unsigned char>> result;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) <= maxBytes) {
    // Read one byte more than allowed, so a file that grew since fstat is caught.
    std::vector<unsigned char> data(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    bool failed = false;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == data.size() && got <= maxBytes) {
        size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX;
        data.resize(std::min(limit, got * 2));
      }
    }
    if (!failed && got <= maxBytes) {
      data.resize(got);
      result = std::move(data);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<std::vector<unsigned char>> readFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: a FIFO under the name must not hang the caller before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return readOpened(fd, maxBytes);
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
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // O_NOFOLLOW: a link fails the open (ELOOP, or ENOTDIR for a folder).
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(fd, names[i].c_str(), flags);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return std::nullopt;
  return readOpened(fd, maxBytes);
}

std::vector<std::string> findFiles(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !matchPattern(pattern, name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::fs
