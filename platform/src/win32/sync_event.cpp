// Event and waitAny over kernel events: the kernel gives both reset modes, and
// WaitForMultipleObjects returns the lowest signalled index and consumes only that one.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/src/win32/sync_wait.h"
#include "platform/sync.h"

namespace platform {

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset) {
  handle_ = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
}

Event::~Event() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

void Event::set() {
  SetEvent(handle_);
}

void Event::reset() {
  ResetEvent(handle_);
}

bool Event::tryConsume() {
  return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

bool Event::isSet() const {
  if (handle_ == nullptr) return false;
  if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
  // The kernel has no look without consuming: give an auto-reset event back at once.
  if (!manual_) SetEvent(handle_);
  return true;
}

bool Event::wait(std::chrono::milliseconds timeout) {
  if (handle_ == nullptr) return false;
  return WaitForSingleObject(handle_, win32::waitMillis(timeout)) == WAIT_OBJECT_0;
}

std::optional<size_t> waitAny(const std::vector<Event*>& events,
                              std::chrono::milliseconds timeout) {
  // Missing events are skipped, as a closed descriptor is in poll(); `index` maps back.
  std::vector<HANDLE> handles;
  std::vector<size_t> index;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr || events[i]->nativeHandle() == nullptr) continue;
    handles.push_back(events[i]->nativeHandle());
    index.push_back(i);
  }
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) return std::nullopt;
  if (handles.empty()) {
    // Nothing can end the wait but its time-out; an endless one would hang the caller.
    if (timeout.count() > 0) Sleep(win32::waitMillis(timeout));
    return std::nullopt;
  }
  const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                         win32::waitMillis(timeout));
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) return index[r - WAIT_OBJECT_0];
  return std::nullopt;
}

}  // namespace platform
