/*
 * Reports the calling thread's kernel thread id, widened to 64 bits.
 */
#include <windows.h>

#include "platform/thread_id.h"

namespace platform {

uint64_t currentThreadId() {
  return GetCurrentThreadId();
}

}  // namespace platform
