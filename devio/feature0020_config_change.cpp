/*
 * Implements the configuration cookie feature, registered under id 0x0020. The cookie is a
 * big-endian 16-bit value. It is read with an uncached query on function 0 and written with
 * function 1. Function-1 echoes that arrive unrequested are turned into ConfigReport::onCookieSet
 * calls for this object's listeners.
 */
#include "devio/feature0020_config_change.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature0020ConfigChange");

}  // namespace

void register_feature0020_config_change() {
  register_feature_class<Feature0020ConfigChange>(0x0020, &g_log);
}

Feature0020ConfigChange::Feature0020ConfigChange(Byte index, std::weak_ptr<IDevice> device)
    : Feature(0x0020, index, std::move(device)) {}

bool Feature0020ConfigChange::GetCookie(uint16_t* cookie) {
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(0).need(2), r)) return false;
  // High byte first: {0x12, 0x34} gives 0x1234.
  if (cookie) *cookie = static_cast<uint16_t>(r[0] << 8 | r[1]);
  return true;
}

bool Feature0020ConfigChange::SetCookie(uint16_t cookie) {
  std::vector<Byte> r;
  // No answer bytes are required back.
  return sendFeatureCommand(1, {static_cast<Byte>(cookie >> 8), static_cast<Byte>(cookie)}, r, 0);
}

void Feature0020ConfigChange::handle_unexpected_response(unsigned function, unsigned swid,
                                                         const std::vector<Byte>& payload) {
  DEVIO_LOG(g_log, kLogDebug, "Feature0020ConfigChange::onUnexpectedResponse(func=%d, swid=0x%x)",
            function, swid);
  // A cookie write by another program comes back with its parameters echoed.
  if (function != 1 || payload.size() < 2) return;
  // The swid is passed on so listeners can tell which sender set the cookie.
  const auto cookie = static_cast<unsigned short>(payload[0] << 8 | payload[1]);
  Producer<ConfigReport>::produce([=](ConfigReport* s) { s->onCookieSet(swid, cookie); },
                                  "Feature0020ConfigChange::ConfigReport::onCookieSet");
}

}  // namespace devio
