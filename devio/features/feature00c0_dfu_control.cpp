/*
 * Drives the first DFU-control feature. EnterDFU sends function 0 with the enter-DFU tag as its
 * parameters. Reports about function 1, whether they come as notifications or as answers to other
 * software ids, go to ConfigReport subscribers as a 16-bit value.
 */
#include "devio/features/feature00c0_dfu_control.h"

#include "devio/feature_registry.h"
#include "devio/features/enter_dfu_tag.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature00c0DFUControl");

}  // namespace

void register_feature00c0_dfu_control() {
  register_feature_class<Feature00c0DFUControl>(IFeature00c0DFUControl::kId, &g_log);
}

Feature00c0DFUControl::Feature00c0DFUControl(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature00c0DFUControl::kId, index, std::move(device)) {}

// On a failed send the error is set to GeneralFailure before false is returned.
bool Feature00c0DFUControl::EnterDFU() {
  std::vector<Byte> r;
  if (sendFeatureCommand(0, Params(kEnterDfuTag.begin(), kEnterDfuTag.end()), r, 0)) return true;
  set_error(GeneralFailure);
  return false;
}

// The device's own reports (software id 0) arrive as notifications, other programs' answers
// as unexpected responses; both tell the value of function 1 the same way.
void Feature00c0DFUControl::handle_notification(int function, const std::vector<Byte>& payload) {
  handle_unexpected_response(static_cast<unsigned>(function), 0, payload);
}

void Feature00c0DFUControl::handle_unexpected_response(unsigned function, unsigned swid,
                                                       const std::vector<Byte>& payload) {
  DEVIO_LOG(g_log, kLogDebug, "Feature00c0DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)",
            function, swid);
  if (function != 1 || payload.size() < 2) return;
  // The value is big-endian, so payload bytes 0x01 0x2C give 300; shorter payloads and other
  // functions were dropped above.
  const auto value = static_cast<unsigned short>(payload[0] << 8 | payload[1]);
  Producer<ConfigReport>::produce(
      [swid, value](ConfigReport* s) { s->onConfigReport(swid, value); },
      "Feature00c0DFUControl::ConfigReport::onConfigReport");
}

}  // namespace devio
