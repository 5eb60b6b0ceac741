#include "devio/runloop.h"

#include <mutex>

#include "devio/devio_log.h"

namespace devio {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<IRunLoop> queue;
};

Installed& installed() {
  static Installed* i = new Installed;  // producers may be destroyed during exit
  return *i;
}

}  // namespace

std::shared_ptr<IRunLoop> runloop() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  return i.queue;
}

void set_runloop(std::shared_ptr<IRunLoop> queue) {
  Installed& i = installed();
  std::shared_ptr<IRunLoop>
      previous;  // released outside the lock: its destructor may call runloop()
  {
    std::lock_guard lock(i.mutex);
    previous = std::move(i.queue);
    i.queue = std::move(queue);
  }
}

void log_call_without_runloop(const std::string& name) {
  DEVIO_LOG(devio_log(), kLogWarning, "no run loop: dropping %s", name.c_str());
}

}  // namespace devio
