#include "devio/devio_log.h"

namespace devio {

LogContext& devio_log() {
  static LogContext* const ctx = new LogContext("Devio");  // outlives late log calls
  return *ctx;
}

namespace {
// Registers the tag during static initialisation, with the other components' tags.
[[maybe_unused]] const LogContext& g_register = devio_log();
}  // namespace

}  // namespace devio
