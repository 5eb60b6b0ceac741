#include "devio/features/feature00c1_dfu_control.h"

#include <algorithm>

#include "devio/feature_registry.h"
#include "devio/features/enter_dfu_tag.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature00c1DFUControl");

}  // namespace

void register_feature00c1_dfu_control() {
  register_feature_class<Feature00c1DFUControl>(IFeature00c1DFUControl::kId, &g_log);
}

Feature00c1DFUControl::Feature00c1DFUControl(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature00c1DFUControl::kId, index, std::move(device)) {}

bool Feature00c1DFUControl::GetDFUState(int* state) {
  std::vector<Byte> r;
  // The state is result byte 1; an answer without it tells nothing.
  if (!sendFeatureQuery(Query(0).need(2).failing_with(GeneralFailure), r)) {
    return false;
  }
  if (state) *state = r[1];
  return true;
}

bool Feature00c1DFUControl::EnterDFU(Byte arg0, Byte arg1, Byte arg2, Byte arg3) {
  // Sized once up front: growing a 4-byte vector by insert() draws a false -Warray-bounds
  // from g++ 12 at -O3.
  Params p(4 + kEnterDfuTag.size());
  p[0] = arg0;
  p[1] = arg1;
  p[2] = arg2;
  p[3] = arg3;
  std::copy(kEnterDfuTag.begin(), kEnterDfuTag.end(), p.begin() + 4);
  std::vector<Byte> r;
  if (sendFeatureCommand(1, p, r, 0)) return true;
  set_error(GeneralFailure);
  return false;
}

void Feature00c1DFUControl::handle_unexpected_response(unsigned function, unsigned swid,
                                                       const std::vector<Byte>&) {
  DEVIO_LOG(g_log, kLogDebug, "Feature00c1DFUControl::onUnexpectedResponse(func=%d, swid=0x%x)",
            function, swid);
}

}  // namespace devio
