// Starting programs with CreateProcessW and an argument vector (never through a shell), and
// waiting for them. The handles of started processes are kept until they are waited for,
// as a child's exit status is on Linux, so wait() reads the exit code of the very process
// started even when its id has been reused since.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/src/win32/command_line.h"
#include "platform/src/win32/wide.h"

namespace platform::process {
namespace {

struct Started {
  std::mutex mutex;
  std::map<pid_t, HANDLE> handles;
};

Started& started() {
  static auto* s = new Started;  // leaked: detached threads may still wait at exit
  return *s;
}

// The handle of a process we started (ownership passes to the caller), else a new one.
HANDLE takeHandle(pid_t pid, DWORD access) {
  {
    Started& s = started();
    std::lock_guard lock(s.mutex);
    if (auto it = s.handles.find(pid); it != s.handles.end()) {
      HANDLE h = it->second;
      s.handles.erase(it);
      return h;
    }
  }
  return OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}

void keepHandle(pid_t pid, HANDLE h) {
  Started& s = started();
  std::lock_guard lock(s.mutex);
  auto [it, inserted] = s.handles.emplace(pid, h);
  if (!inserted) {
    CloseHandle(it->second);
    it->second = h;
  }
}

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           bool detached, const std::string* outputPath = nullptr) {
  std::vector<std::wstring> wideArgs;
  for (const auto& a : args) wideArgs.push_back(win32::toWide(a));
  std::wstring commandLine;
  if (program.empty() || !win32::buildCommandLine(win32::toWide(program), wideArgs, commandLine)) {
    errno = program.empty() ? ENOENT : EINVAL;
    return std::nullopt;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  PROCESS_INFORMATION pi{};
  // A detached program gets no console of ours and a process group of its own, so that our
  // console's Ctrl-C and closing are not its end. No handle is inherited either way, but
  // for the output file of startWithOutput.
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0);
  HANDLE output = INVALID_HANDLE_VALUE;
  std::vector<char> attributeBuffer;
  if (outputPath != nullptr) {
    SECURITY_ATTRIBUTES inheritable{static_cast<DWORD>(sizeof inheritable), nullptr, TRUE};
    output = CreateFileW(win32::toWide(*outputPath).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      errno = EACCES;
      return std::nullopt;
    }
    // Only this handle goes to the child, not whatever other inheritable handle another
    // thread holds open at this moment.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   &output, sizeof output, nullptr, nullptr)) {
      CloseHandle(output);
      errno = EINVAL;
      return std::nullopt;
    }
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = output;
    si.StartupInfo.hStdError = output;
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // The application name stays null: the program is then looked up as a command line's first
  // word is (the program's folder, the system folders, PATH, ".exe" added).
  const BOOL created =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, outputPath != nullptr, flags,
                     nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD error = GetLastError();
  if (outputPath != nullptr) {
    DeleteProcThreadAttributeList(si.lpAttributeList);
    CloseHandle(output);
  }
  if (!created) {
    errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ENOENT : EACCES;
    return std::nullopt;
  }
  CloseHandle(pi.hThread);
  const auto pid = static_cast<pid_t>(pi.dwProcessId);
  if (detached) {
    CloseHandle(pi.hProcess);
  } else {
    keepHandle(pid, pi.hProcess);
  }
  return pid;
}

}  // namespace

std::optional<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
  return spawn(program, args, false);
}

std::optional<pid_t> startDetached(const std::string& program,
                                   const std::vector<std::string>& args) {
  return spawn(program, args, true);
}

std::optional<pid_t> startWithOutput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& outputPath) {
  return spawn(program, args, false, &outputPath);
}

std::optional<int> wait(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = takeHandle(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (h == nullptr) return std::nullopt;
  DWORD code = 0;
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return static_cast<int>(code);
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || pid > static_cast<pid_t>(MAXDWORD)) {
    errno = EINVAL;
    return false;
  }
  HANDLE h = nullptr;
  bool ours = false;
  {
    Started& s = started();
    std::lock_guard lock(s.mutex);
    if (auto it = s.handles.find(pid); it != s.handles.end()) {
      // A second handle, so that wait() still finds the exit code afterwards.
      ours = DuplicateHandle(GetCurrentProcess(), it->second, GetCurrentProcess(), &h, 0, FALSE,
                             DUPLICATE_SAME_ACCESS) != FALSE;
    }
  }
  if (!ours) h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // already gone
  DWORD millis = INFINITE;
  if (timeout.count() >= 0) {
    millis = timeout.count() >= static_cast<long long>(INFINITE)
                 ? INFINITE - 1
                 : static_cast<DWORD>(timeout.count());
  }
  const bool ended = WaitForSingleObject(h, millis) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

bool openWithDefault(const std::string& path) {
  if (path.empty()) return false;
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", win32::toWide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;  // smaller values are error codes
}

}  // namespace platform::process
