/*
 * Drives the third DFU-control feature. GetDFUState reads one flag from function 0's answer,
 * EnterDFU sends function 1 with two arguments and the enter-DFU tag, and unexpected responses are
 * only logged.
 */
#include "devio/features/feature00c2_dfu_control.h"

#include "devio/feature_registry.h"
#include "devio/features/enter_dfu_tag.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature00c2DFUControl");

}  // namespace

void register_feature00c2_dfu_control() {
  register_feature_class<Feature00c2DFUControl>(IFeature00c2DFUControl::kId, &g_log);
}

Feature00c2DFUControl::Feature00c2DFUControl(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature00c2DFUControl::kId, index, std::move(device)) {}

bool Feature00c2DFUControl::GetDFUState(bool* flag) {
  std::vector<Byte> r;
  // Three bytes are needed because the flag lives in result byte 2; a shorter answer fails with
  // GeneralFailure.
  if (!sendFeatureQuery(Query(0).need(3).failing_with(GeneralFailure), r)) {
    return false;
  }
  if (flag) *flag = (r[2] & 0x01) != 0;
  return true;
}

bool Feature00c2DFUControl::EnterDFU(Byte enter, Byte arg) {
  // The layout is enter, arg, two zero bytes, then the tag at bytes 4 to 6.
  const Params p{enter, arg, 0, 0, kEnterDfuTag[0], kEnterDfuTag[1], kEnterDfuTag[2]};
  std::vector<Byte> r;
  if (sendFeatureCommand(1, p, r, 0)) return true;
  set_error(GeneralFailure);
  return false;
}

void Feature00c2DFUControl::handle_unexpected_response(unsigned function, unsigned swid,
                                                       const std::vector<Byte>&) {
  DEVIO_LOG(g_log, kLogDebug, "Feature00c2DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)",
            function, swid);
}

}  // namespace devio
