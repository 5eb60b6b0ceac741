#include "platform/debugout.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#ifdef _WIN32
#include "platform/src/win32/env.h"
#include "platform/src/win32/wide.h"
#endif

namespace platform::debugout {
namespace {

struct Sink {
  std::mutex mutex;
  std::function<void(std::string_view)> capture;
  FILE* file = nullptr;  // stderr, an opened file, or nullptr
#ifdef _WIN32
  // Windows has a debugger output stream of its own: the sink when nothing else is chosen.
  bool debugger = false;

  Sink() {
    const auto target = win32::envValue("ARVEX_DEBUG_OUTPUT");
    if (!target) {
      debugger = true;
    } else if (*target == "stderr") {
      file = stderr;
    } else {
      file = _wfopen(win32::toWide(*target).c_str(), L"ab");
    }
  }
#else
  Sink() {
    const char* target = std::getenv("ARVEX_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0') return;
    if (std::string(target) == "stderr") {
      file = stderr;
    } else {
      file = std::fopen(target, "ae");
    }
  }
#endif
};

Sink& sink() {
  // Leaked on purpose: threads and static destructors may still write while the process
  // exits, after a function-local static would already be destroyed.
  static Sink* s = new Sink;
  return *s;
}

}  // namespace

void write(std::string_view text) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.capture) {
    s.capture(text);
    return;
  }
  if (s.file != nullptr) {
    std::fwrite(text.data(), 1, text.size(), s.file);
    std::fflush(s.file);
  }
#ifdef _WIN32
  if (s.debugger) OutputDebugStringW(win32::toWide(text).c_str());
#endif
}

bool enabled() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
#ifdef _WIN32
  if (s.debugger) return true;
#endif
  return s.capture || s.file != nullptr;
}

void setCaptureForTesting(std::function<void(std::string_view)> capture) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.capture = std::move(capture);
}

}  // namespace platform::debugout
