// The log context shared by the files of Device (tag "Device").
#pragma once

#include "devio/log.h"

namespace devio {

LogContext& device_log();

}  // namespace devio
