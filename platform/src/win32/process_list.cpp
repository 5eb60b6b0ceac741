// The process list from a Toolhelp snapshot, and ending processes.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/src/win32/wide.h"

namespace platform::process {
namespace {

// The image path in drive-letter form; empty when the process cannot be opened (another
// user's, or a protected one).
std::string imagePath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  std::wstring buf(1024, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  std::string path;
  if (QueryFullProcessImageNameW(h, 0, buf.data(), &size)) {
    path = win32::toUtf8(std::wstring_view(buf.data(), size));
  }
  CloseHandle(h);
  return path;
}

bool validTarget(pid_t pid) {
  if (pid <= 0 || pid > static_cast<pid_t>(MAXDWORD)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

struct WindowSearch {
  DWORD pid;
  int posted;
};

BOOL CALLBACK closeIfOwned(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->pid && GetWindow(window, GW_OWNER) == nullptr &&
      PostMessageW(window, WM_CLOSE, 0, 0)) {
    ++search->posted;
  }
  return TRUE;
}

}  // namespace

std::vector<ProcessInfo> list() {
  std::vector<ProcessInfo> result;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return result;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process is no process to act on
    ProcessInfo info;
    info.pid = static_cast<pid_t>(entry.th32ProcessID);
    info.exeName = win32::toUtf8(entry.szExeFile);
    info.name = info.exeName;
    info.exePath = imagePath(entry.th32ProcessID);
    result.push_back(std::move(info));
  }
  CloseHandle(snapshot);
  return result;
}

bool requestEnd(pid_t pid) {
  if (!validTarget(pid)) return false;
  // No signal to send: a program is asked to end by closing its top-level windows.
  WindowSearch search{static_cast<DWORD>(pid), 0};
  EnumWindows(closeIfOwned, reinterpret_cast<LPARAM>(&search));
  if (search.posted == 0) errno = ESRCH;
  return search.posted > 0;
}

bool terminate(pid_t pid, unsigned exitCode) {
  if (!validTarget(pid)) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
    return false;
  }
  // A process that has ended lives on while someone holds a handle to it; it is gone for
  // us, as for kill(), and its exit code stays what it was.
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  if (ended) errno = ESRCH;
  const bool ok = !ended && TerminateProcess(h, exitCode) != FALSE;
  CloseHandle(h);
  return ok;
}

}  // namespace platform::process
