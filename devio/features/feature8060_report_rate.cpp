/*
 * Implements the report rate feature on the catalogue base, with a range check on both sides.
 * admit refuses a rate outside kFastest to kSlowest before it is sent, and interpret refuses such
 * a rate when the device reports one.
 */
#include "devio/features/feature8060_report_rate.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature8060ReportRate::Feature8060ReportRate(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature8060ReportRate::Operation1(int* value) {
  Answer a;
  if (!Call(Op::Operation1, {}, value != nullptr ? &a : nullptr)) return false;
  put(value, a.numbers[0]);
  return true;
}

bool Feature8060ReportRate::GetReportRate(int* rate) {
  Answer a;
  if (!Call(Op::GetReportRate, {}, rate != nullptr ? &a : nullptr)) return false;
  put(rate, a.numbers[0]);
  DEVIO_LOG(log(), kLogDebug, "Feature8060ReportRate::GetReportRate succeeded");
  return true;
}

bool Feature8060ReportRate::SetReportRate(int rate) {
  if (Call(Op::SetReportRate, Args{{rate}, {}}, nullptr)) return true;
  // A failure is traced unless it is admit's own Qrp20Error2 refusal of an out-of-range rate,
  // which admit has already traced.
  if (error_record().err != Qrp20Error2 || (rate >= kFastest && rate <= kSlowest)) {
    DEVIO_LOG(log(), kLogDebug, "Feature8060ReportRate::SetReportRate failed (%dms)", rate);
  }
  return false;
}

// The whole value must be a rate: one that only fits after being cut to its low byte would
// set another interval than the caller asked for.
bool Feature8060ReportRate::admit(int op, Args& args) {
  // Only a SetReportRate carrying exactly one number gets the range check; every other call
  // passes.
  if (op != Op::SetReportRate || args.numbers.size() != 1) return true;
  const int64_t rate = args.numbers[0];
  if (rate >= kFastest && rate <= kSlowest) return true;
  DEVIO_LOG(log(), kLogDebug, "Feature8060ReportRate::SetReportRate invalid report rate");
  set_error(Qrp20Error2);
  return false;
}

bool Feature8060ReportRate::interpret(int op, const Args&, Answer& a) {
  // Only the GetReportRate answer is checked; a rate outside the range fails that call as an
  // unexpected response.
  if (op != Op::GetReportRate) return true;
  const int64_t rate = a.numbers[0];
  if (rate >= kFastest && rate <= kSlowest) return true;
  DEVIO_LOG(log(), kLogDebug, "Feature8060ReportRate::GetReportRate invalid report rate");
  set_error(UnexpectedResponse, "invalid report rate");
  return false;
}

}  // namespace devio
