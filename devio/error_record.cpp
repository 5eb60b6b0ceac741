/*
 * Each thread has its own error record; set_error overwrites all three fields, and clear_error
 * resets them to defaults.
 */
#include "devio/error_record.h"

namespace devio {

ErrorRecord& error_record() {
  thread_local ErrorRecord record;
  return record;
}

void set_error(ErrorCode err, const char* str, uint32_t sys) {
  ErrorRecord& r = error_record();
  r.err = err;
  r.sys = sys;
  r.str = str;
}

void clear_error() {
  error_record() = ErrorRecord{};
}

}  // namespace devio
