/*
 * Opens a system-wide named mutex through the platform layer and reports every failure through the
 * thread's error record and the log, never by stopping the process. The constructor opens the
 * mutex and, when asked, takes it at once. close() releases that creation-time lock before
 * dropping the handle, and the destructor runs close().
 */
#include "devio/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "devio/devio_log.h"
#include "devio/error_record.h"

namespace devio {
namespace {

constexpr char kAssertLabel[] = "NamedMutex";

// Starts at 1, so every opened handle gets a distinct number in the log and 0 stays on an object
// that never opened one.
std::atomic<unsigned> g_next_handle{1};

}  // namespace

std::string device_mutex_name(unsigned pid) {
  char name[32];
  std::snprintf(name, sizeof name, "devio_0x%x", pid);
  return name;
}

NamedMutex::NamedMutex() = default;

NamedMutex::NamedMutex(const std::string& name, bool lock_on_create)
    : lock_on_create(lock_on_create) {
  if (name.empty()) return;
  DEVIO_LOG(devio_log(), kLogDebug, "Mutex name: %s", name.c_str());
  hMutex_ = platform::NamedMutex::open(name);
  if (!hMutex_) {
    // errno is saved before logging, because the log call may change it.
    const int error = errno;
    DEVIO_LOG(devio_log(), kLogError, "could not create mutex %s, errno %d", name.c_str(), error);
    set_error(SystemCallFailed, "CreateMutex", static_cast<uint32_t>(error));
    return;
  }
  handle_number_ = g_next_handle.fetch_add(1);
  // Records whether the creation lock was actually taken, so close() unlocks only what this object
  // holds.
  if (lock_on_create) locked_on_create_ = lock();
}

NamedMutex::~NamedMutex() {
  close();
}

bool NamedMutex::lock() {
  if (!hMutex_) {
    log_assert_failure(kAssertLabel, __LINE__, "hMutex_ != NULL");
    set_error(SystemCallFailed, "WaitForSingleObject");
    return false;
  }
  switch (hMutex_->lock()) {
    case platform::NamedMutex::WaitResult::Acquired:
      return true;
    // An abandoned mutex is now owned by this thread, so it counts as acquired and only a warning
    // is logged.
    case platform::NamedMutex::WaitResult::Abandoned:
      DEVIO_LOG(devio_log(), kLogWarning, "mutex %s was abandoned by its holder; taking it",
                hMutex_->name().c_str());
      return true;
    default:
      DEVIO_LOG(devio_log(), kLogError, "waiting for mutex %s failed", hMutex_->name().c_str());
      set_error(SystemCallFailed, "WaitForSingleObject");
      return false;
  }
}

bool NamedMutex::unlock() {
  if (!hMutex_) {
    log_assert_failure(kAssertLabel, __LINE__, "hMutex_ != NULL");
    set_error(SystemCallFailed, "ReleaseMutex");
    return false;
  }
  if (!hMutex_->unlock()) {
    set_error(SystemCallFailed, "ReleaseMutex");
    return false;
  }
  return true;
}

void NamedMutex::close() {
  // The flag is cleared after unlocking, so the destructor's close() after an explicit one does
  // not unlock a second time.
  if (locked_on_create_) {
    unlock();
    locked_on_create_ = false;
  }
  if (hMutex_) {
    hMutex_.reset();
    DEVIO_LOG(devio_log(), kLogDebug, "closed handle 0x%08x (hMutex)", handle_number_);
  }
}

}  // namespace devio
