// The log context of the facade and the library's small shared components (tag "Devio").
#pragma once

#include "devio/log.h"

namespace devio {

LogContext& devio_log();

}  // namespace devio
