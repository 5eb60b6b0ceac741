// Thrown only inside transports and busses for platform set-up failures; the public
// operation that catches it copies its fields into the thread's error record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "devio/error_record.h"

namespace devio {

class DevioException : public std::runtime_error {
 public:
  DevioException(ErrorCode err, const char* str, uint32_t sys = 0)
      : std::runtime_error(str != nullptr ? str : error_code_name(err)),
        err(err),
        sys(sys),
        str(str) {}

  // Copies err, sys and str into the calling thread's error record.
  void store() const { set_error(err, str, sys); }

  ErrorCode err;
  uint32_t sys;
  const char* str;  // static text, may be null
};

}  // namespace devio
