/*
 * Returns the calling thread's kernel thread id, widened to 64 bits.
 */
#include <unistd.h>

#include "platform/thread_id.h"

namespace platform {

uint64_t currentThreadId() {
  // For a process's main thread this equals its process id.
  return static_cast<uint64_t>(::gettid());
}

}  // namespace platform
