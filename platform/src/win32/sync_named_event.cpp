// Named event over the kernel's named event. The waiting side creates it (auto-reset: one
// wait consumes the sets made before it); another process opens it only to set it. The
// event lives while the waiter holds its handle, so one left by a process that ended is
// gone with it.
#include <windows.h>

#include "platform/src/win32/sync_wait.h"
#include "platform/src/win32/wide.h"
#include "platform/sync.h"

namespace platform {

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, win32::toWide(objectName(name)).c_str());
  if (h == nullptr) return nullptr;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Another waiter has it: two waiters would take each other's sets.
    CloseHandle(h);
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(name, h));
}

NamedEvent::NamedEvent(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

NamedEvent::~NamedEvent() {
  CloseHandle(handle_);
}

bool NamedEvent::wait(std::chrono::milliseconds timeout) {
  return WaitForSingleObject(handle_, win32::waitMillis(timeout)) == WAIT_OBJECT_0;
}

bool NamedEvent::signal(const std::string& name) {
  if (name.empty()) return false;
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::toWide(objectName(name)).c_str());
  if (h == nullptr) return false;  // nobody waits on it
  const bool ok = SetEvent(h) != FALSE;
  CloseHandle(h);
  return ok;
}

}  // namespace platform
