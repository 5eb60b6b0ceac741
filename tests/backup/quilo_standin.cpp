// A stand-in for the vendor's companion software, built as "Quilo.exe": it creates the
// companion's shutdown event and ends when the event is set.
//
//   --ignore-shutdown   keeps running when the event is set
//   --ignore-term       keeps running on SIGTERM too (only SIGKILL ends it)
//
// QUILO_STANDIN_LOG names a file it appends "start <pid>" and "shutdown <pid>" lines to;
// QUILO_STANDIN_READY names an event it sets once it listens, so that a test knows when.
#include <signal.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/sync.h"

namespace {

unsigned long ProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

void Log(const char* what) {
  const char* file = std::getenv("QUILO_STANDIN_LOG");
  if (!file) return;
  std::ofstream(file, std::ios::app) << what << ' ' << ProcessId() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  bool ignoreShutdown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-shutdown") == 0) ignoreShutdown = true;
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  }
  // A second instance finds the event taken by the first and runs without it.
  std::unique_ptr<platform::NamedEvent> shutdown =
      platform::NamedEvent::create("Global\\Quilo_1.00_GlobalShutdown");
  Log("start");
  if (const char* ready = std::getenv("QUILO_STANDIN_READY")) platform::NamedEvent::signal(ready);
  if (shutdown && !ignoreShutdown) {
    shutdown->wait();
    Log("shutdown");
    return 0;
  }
#ifdef _WIN32
  // Only TerminateProcess ends it: its own handle is signalled at its end and not before.
  for (;;) WaitForSingleObject(GetCurrentProcess(), INFINITE);
#else
  for (;;) pause();
#endif
}
