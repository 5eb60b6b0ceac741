// Named mutex over the kernel's named mutex, which already has the semantics the header
// promises: ownership per thread and recursive, one object per name for the whole machine,
// and a wait that reports an owner that ended without releasing it (WAIT_ABANDONED; the
// waiter owns the mutex then).
#include <windows.h>

#include "platform/src/win32/sync_wait.h"
#include "platform/src/win32/wide.h"
#include "platform/sync.h"

namespace platform {

struct NamedMutex::Shared {
  HANDLE handle = nullptr;
  ~Shared() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = CreateMutexW(nullptr, FALSE, win32::toWide(objectName(name)).c_str());
  if (h == nullptr) return nullptr;  // a bad name, or an event or other object of that name
  auto shared = std::make_shared<Shared>();
  shared->handle = h;
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, std::move(shared)));
}

NamedMutex::NamedMutex(std::string name, std::shared_ptr<Shared> shared)
    : name_(std::move(name)), shared_(std::move(shared)) {}

NamedMutex::~NamedMutex() = default;

NamedMutex::WaitResult NamedMutex::lock(std::chrono::milliseconds timeout, Event* stop) {
  // The stop event comes first: when both are signalled the wait takes the lowest index,
  // so a set stop event wins even over a free mutex, and nothing is owned then.
  HANDLE handles[2];
  DWORD count = 0;
  if (stop != nullptr && stop->nativeHandle() != nullptr) handles[count++] = stop->nativeHandle();
  const DWORD mutexIndex = count;
  handles[count++] = shared_->handle;
  const DWORD r = WaitForMultipleObjects(count, handles, FALSE, win32::waitMillis(timeout));
  if (r == WAIT_OBJECT_0 + mutexIndex) return WaitResult::Acquired;
  if (r == WAIT_ABANDONED_0 + mutexIndex) return WaitResult::Abandoned;
  if (r == WAIT_TIMEOUT) return WaitResult::Timeout;
  if (mutexIndex == 1 && r == WAIT_OBJECT_0) return WaitResult::Stopped;
  return WaitResult::Failed;
}

bool NamedMutex::unlock() {
  return ReleaseMutex(shared_->handle) != FALSE;  // fails for a thread that owns nothing
}

}  // namespace platform
