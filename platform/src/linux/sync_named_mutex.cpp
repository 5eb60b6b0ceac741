// Named mutex: flock() on a lock file in the runtime folder excludes other processes; the
// owner thread and a recursion count, kept once per process and name, exclude the other
// threads of this process (flock alone would not: it belongs to the open file description).
//
// Abandonment: while owned, the lock file starts with a "held by <pid>" marker; a clean
// unlock overwrites it before releasing the lock. The kernel releases the flock of a process
// that dies, but the marker stays, so the next owner learns that the previous one never
// unlocked. Both records have one fixed length and are written in place: a command takes
// the lock every time, and truncating the file would free and allocate its block each time.
// Where the file can be mapped, the records are read and written through a shared mapping,
// which leaves only the flock calls as system calls; what is written there reaches the file
// even when the process dies right after, as the marker must.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/linux/sync_wait.h"
#include "platform/sync.h"

namespace platform {

struct NamedMutex::Shared {
  std::string path;
  pid_t pid = 0;  // a forked child must not share its parent's lock file description
  int fd = -1;
  std::string heldMarker;  // this process's "held by <pid>" record
  char* mapped = nullptr;  // the records' bytes of the file, when it could be mapped
  size_t mappedSize = 0;
  std::mutex mutex;
  std::thread::id owner;
  int depth = 0;

  ~Shared() {
    if (mapped != nullptr) ::munmap(mapped, mappedSize);
    if (fd >= 0) ::close(fd);
  }

  // Releases the ownership of a thread that ended without unlocking; the marker stays.
  void abandonBy(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(mutex);
    if (depth == 0 || owner != thread) return;
    owner = {};
    depth = 0;
    ::flock(fd, LOCK_UN);
  }
};

namespace {

// How long a waiter sleeps between attempts while someone else holds the mutex.
constexpr int kRetryMs = 1;

using Registry = std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;

std::mutex& registryMutex() {
  static auto* m = new std::mutex;  // leaked: used by thread-exit handlers at any time
  return *m;
}

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Mutexes the current thread owns, so that ending the thread abandons them.
struct HeldByThread {
  std::vector<std::weak_ptr<NamedMutex::Shared>> held;
  ~HeldByThread() {
    for (auto& weak : held) {
      if (auto shared = weak.lock()) shared->abandonBy(std::this_thread::get_id());
    }
  }
  void add(const std::shared_ptr<NamedMutex::Shared>& s) { held.push_back(s); }
  void remove(const NamedMutex::Shared* s) {
    std::erase_if(held, [s](const auto& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
  }
};

HeldByThread& heldByThread() {
  thread_local HeldByThread held;
  return held;
}

constexpr char kHeldPrefix[] = "held by ";
constexpr size_t kMarkerSize = 32;  // both records, the line feed included

std::string makeRecord(const std::string& text) {
  std::string record = text;
  record.resize(kMarkerSize - 1, ' ');
  record += '\n';
  return record;
}

const std::string& freeRecord() {
  // Never destroyed: a thread may release its lock while the process's statics go.
  static const auto* record = new std::string(makeRecord("free"));
  return *record;
}

// A file without the held prefix (empty, "free", anything else) was released cleanly.
bool markerPresent(const NamedMutex::Shared& s) {
  constexpr size_t n = sizeof kHeldPrefix - 1;
  if (s.mapped != nullptr) return std::memcmp(s.mapped, kHeldPrefix, n) == 0;
  char head[n];
  return ::pread(s.fd, head, n, 0) == static_cast<ssize_t>(n) &&
         std::memcmp(head, kHeldPrefix, n) == 0;
}

// A record that cannot be written only costs the abandonment report of a later crash.
void writeRecord(const NamedMutex::Shared& s, const std::string& record) {
  if (s.mapped != nullptr) {
    std::memcpy(s.mapped, record.data(), record.size());
    return;
  }
  if (::pwrite(s.fd, record.data(), record.size(), 0) < 0) return;
}

// Maps the records' bytes, first growing a shorter file to hold them (growing keeps what is
// there, so a marker already in the file survives). Without a mapping the records go
// through pread and pwrite.
void mapRecords(NamedMutex::Shared& s, off_t size) {
  if (size < static_cast<off_t>(kMarkerSize) && ::ftruncate(s.fd, kMarkerSize) != 0) return;
  void* p = ::mmap(nullptr, kMarkerSize, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  if (p == MAP_FAILED) return;
  s.mapped = static_cast<char*>(p);
  s.mappedSize = kMarkerSize;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
  if (name.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::string dir = runtimeDir();
  if (dir.empty()) return nullptr;
  std::string path = dir + "/mutex." + safeObjectName(name);

  std::lock_guard<std::mutex> guard(registryMutex());
  auto& reg = registry();
  if (auto it = reg.find(path); it != reg.end()) {
    if (auto shared = it->second.lock(); shared && shared->pid == ::getpid()) {
      return std::unique_ptr<NamedMutex>(new NamedMutex(name, shared));
    }
    reg.erase(it);
  }
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  shared->pid = ::getpid();
  shared->fd = fd;
  shared->heldMarker = makeRecord(kHeldPrefix + std::to_string(shared->pid));
  mapRecords(*shared, st.st_size);
  reg[path] = shared;
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, shared));
}

NamedMutex::NamedMutex(std::string name, std::shared_ptr<Shared> shared)
    : name_(std::move(name)), shared_(std::move(shared)) {}

NamedMutex::~NamedMutex() = default;

NamedMutex::WaitResult NamedMutex::lock(std::chrono::milliseconds timeout, Event* stop) {
  Shared& s = *shared_;
  const auto self = std::this_thread::get_id();
  detail::Deadline deadline(timeout);
  for (;;) {
    if (stop && stop->tryConsume()) return WaitResult::Stopped;
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      if (s.depth > 0 && s.owner == self) {
        ++s.depth;
        return WaitResult::Acquired;
      }
      if (s.depth == 0) {
        if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
          bool abandoned = markerPresent(s);
          writeRecord(s, s.heldMarker);
          s.owner = self;
          s.depth = 1;
          heldByThread().add(shared_);
          return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
      }
    }
    if (deadline.expired()) return WaitResult::Timeout;
    // Sleep a moment, waking at once when the stop event is set.
    pollfd p{stop ? stop->fd() : -1, POLLIN, 0};
    detail::pollFor(&p, 1, deadline, kRetryMs);
  }
}

bool NamedMutex::unlock() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.depth == 0 || s.owner != std::this_thread::get_id()) return false;
  if (--s.depth > 0) return true;
  writeRecord(s, freeRecord());
  ::flock(s.fd, LOCK_UN);
  s.owner = {};
  heldByThread().remove(&s);
  return true;
}

}  // namespace platform
