#include "platform/debugout.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::debugout {
namespace {

struct Sink {
  std::mutex mutex;
  std::function<void(std::string_view)> capture;
  FILE* file = nullptr;  // stderr, an opened file, or nullptr when off

  Sink() {
    const char* target = std::getenv("ARVEX_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0') return;
    if (std::string(target) == "stderr") {
      file = stderr;
    } else {
      file = std::fopen(target, "ae");
    }
  }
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
}

bool enabled() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  return s.capture || s.file != nullptr;
}

void setCaptureForTesting(std::function<void(std::string_view)> capture) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.capture = std::move(capture);
}

}  // namespace platform::debugout
