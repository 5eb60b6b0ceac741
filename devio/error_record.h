// The per-thread error record: library operations return false and leave the reason here.
#pragma once

#include <cstdint>

#include "devio/error_code.h"

namespace devio {

struct ErrorRecord {
  ErrorCode err = NoError;
  uint32_t sys = 0;           // system error number, or the raw device error byte
  const char* str = nullptr;  // static text: a message or the failing platform call
};

// The calling thread's record.
ErrorRecord& error_record();

// Fills the calling thread's record.
void set_error(ErrorCode err, const char* str = nullptr, uint32_t sys = 0);
// Resets the calling thread's record to NoError.
void clear_error();

// Saves the thread's record and puts it back when the scope ends, around nested calls that
// must not disturb what the caller will read.
class ErrorRecordGuard {
 public:
  ErrorRecordGuard() : saved_(error_record()) {}
  ~ErrorRecordGuard() { error_record() = saved_; }
  ErrorRecordGuard(const ErrorRecordGuard&) = delete;
  ErrorRecordGuard& operator=(const ErrorRecordGuard&) = delete;
  const ErrorRecord& saved() const { return saved_; }

 private:
  ErrorRecord saved_;
};

}  // namespace devio
