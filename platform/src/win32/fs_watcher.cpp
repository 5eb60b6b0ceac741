// Directory change notification: ReadDirectoryChangesW, overlapped, on a thread of its own
// that also waits on a stop event, so that stop() never waits for the next change.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/fs.h"
#include "platform/src/win32/wide.h"

namespace platform::fs {

struct DirectoryWatcher::Impl {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE stopEvent = nullptr;
  HANDLE ioEvent = nullptr;
  HANDLE armed = nullptr;  // set once the first read is queued (or the thread gave up)
  bool armedOk = false;
  // DWORD-aligned as the system writes it; 64 KB is the most a network folder takes.
  alignas(DWORD) char buf[64 * 1024];
  Callback callback;
  std::thread thread;

  ~Impl() {
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    for (HANDLE h : {stopEvent, ioEvent, armed}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  static constexpr DWORD kFilter =
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

  void dispatch(const FILE_NOTIFY_INFORMATION& e) {
    const std::string name =
        win32::toUtf8(std::wstring_view(e.FileName, e.FileNameLength / sizeof(wchar_t)));
    switch (e.Action) {
      case FILE_ACTION_ADDED:
        callback(Change::Created, name);
        break;
      case FILE_ACTION_REMOVED:
        callback(Change::Deleted, name);
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        callback(Change::RenamedFrom, name);
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        callback(Change::RenamedTo, name);
        break;
      case FILE_ACTION_MODIFIED:
        callback(Change::Modified, name);
        break;
      default:
        break;
    }
  }

  void run() {
    OVERLAPPED ov{};
    ov.hEvent = ioEvent;
    auto queue = [&] {
      ResetEvent(ioEvent);
      return ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, kFilter, nullptr, &ov, nullptr) !=
             FALSE;
    };
    armedOk = queue();
    SetEvent(armed);
    if (!armedOk) return;
    for (;;) {
      HANDLE handles[2] = {stopEvent, ioEvent};
      const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) {
        // Stopped (or the wait failed): the queued read must end before its buffer goes.
        CancelIoEx(dir, &ov);
        DWORD ignored = 0;
        GetOverlappedResult(dir, &ov, &ignored, TRUE);
        return;
      }
      DWORD bytes = 0;
      if (!GetOverlappedResult(dir, &ov, &bytes, FALSE)) {
        if (GetLastError() != ERROR_NOTIFY_ENUM_DIR) return;  // the folder went away
        bytes = 0;
      }
      if (bytes == 0) {
        // Changes were lost (the buffer overflowed): report that the folder changed.
        callback(Change::Modified, std::string());
      } else {
        for (DWORD off = 0;;) {
          const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + off);
          dispatch(*e);
          if (e->NextEntryOffset == 0) break;
          off += e->NextEntryOffset;
        }
      }
      if (!queue()) return;
    }
  }
};

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::start(const std::string& dir,
                                                          Callback callback) {
  if (!callback) {
    errno = EINVAL;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->dir =
      CreateFileW(win32::toWide(dir).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  impl->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->armed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->dir == INVALID_HANDLE_VALUE || !impl->stopEvent || !impl->ioEvent || !impl->armed) {
    errno = ENOENT;
    return nullptr;
  }
  // The read is queued on the watcher's own thread (a thread's pending reads end with it),
  // and start() returns once it is: changes made right after start() are seen.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  WaitForSingleObject(impl->armed, INFINITE);
  if (!impl->armedOk) {
    impl->thread.join();
    errno = ENOTDIR;
    return nullptr;
  }
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(impl)));
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirectoryWatcher::~DirectoryWatcher() {
  stop();
  if (impl_ && impl_->thread.joinable()) {
    // Destroyed from inside its own callback: the thread cannot join itself, so it is let
    // go together with what it uses.
    impl_->thread.detach();
    (void)impl_.release();
  }
}

void DirectoryWatcher::stop() {
  if (!impl_) return;
  SetEvent(impl_->stopEvent);
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

}  // namespace platform::fs
