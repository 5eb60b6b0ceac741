/*
 * Maps a special-keys feature onto catalogue calls: the getters unpack answer numbers by position,
 * SetCtrlIdReportingNow sends control id, reporting and remap as three numbers, and raise routes
 * incoming events by handler name to key or raw XY reports. admit and write_pending_changes only
 * add debug traces: admit always returns true without editing the arguments, and
 * write_pending_changes returns the base result.
 */
#include "devio/features/feature1b04_special_keys.h"

namespace devio {

using catalogue::Answer;
using catalogue::Args;

Feature1B04SpecialKeys::Feature1B04SpecialKeys(Byte index, std::weak_ptr<IDevice> device)
    : CatalogueFeature(kId, index, std::move(device)) {}

bool Feature1B04SpecialKeys::Operation1(int* count) {
  Answer a;
  if (!Call(Op::Operation1, {}, &a)) return false;
  put(count, a.numbers[0]);
  return true;
}

bool Feature1B04SpecialKeys::Operation2(int index, ControlInfo* info) {
  Answer a;
  if (!Call(Op::Operation2, Args{{index}, {}}, &a)) return false;
  if (info) {
    info->controlId = static_cast<uint16_t>(a.numbers[0]);
    info->second = static_cast<uint16_t>(a.numbers[1]);
    // Answer numbers 2 through 6 fill the five info bytes, each truncated to a byte, so the answer
    // must carry at least seven numbers.
    for (int i = 0; i < 5; ++i) info->bytes[i] = static_cast<Byte>(a.numbers[2 + i]);
  }
  return true;
}

bool Feature1B04SpecialKeys::Operation3(uint16_t controlId, int* reporting, uint16_t* remap) {
  Answer a;
  if (!Call(Op::Operation3, Args{{controlId}, {}}, &a)) return false;
  put(reporting, a.numbers[0]);
  put(remap, a.numbers[1]);
  return true;
}

bool Feature1B04SpecialKeys::SetCtrlIdReportingNow(uint16_t controlId, int reporting,
                                                   uint16_t remap) {
  return Call(Op::SetCtrlIdReportingNow, Args{{controlId, reporting, remap}, {}}, nullptr);
}

bool Feature1B04SpecialKeys::admit(int op, Args& args) {
  // The size check keeps the trace from indexing arguments that are not there; the arguments pass
  // through unchanged either way.
  if (op == Op::SetCtrlIdReportingNow && args.numbers.size() == 3) {
    DEVIO_LOG(log(), kLogDebug,
              "Feature1B04SpecialKeys::SetCtrlIdReportingNow(ctrlId = %u, reporting = %d)",
              static_cast<unsigned>(args.numbers[0]), static_cast<int>(args.numbers[1]));
  }
  return true;
}

bool Feature1B04SpecialKeys::write_pending_changes(bool device_configured) {
  DEVIO_LOG(log(), kLogDebug,
            "Feature1B04SpecialKeys::process_pending_changes(device_configured = %d)",
            device_configured ? 1 : 0);
  return CatalogueFeature::write_pending_changes(device_configured);
}

void Feature1B04SpecialKeys::raise(const catalogue::EventSpec& event, unsigned swid,
                                   const Answer& v) {
  // Handler names are compared exactly, so OnKeyDiverted with a capital O and the lowercase
  // onKeyChange and onRawXY must match the catalogue's spelling; any other handler is dropped
  // without a report.
  if (event.handler == "OnKeyDiverted") {
    const auto control = static_cast<uint16_t>(v.numbers[0]);
    const bool diverted = v.numbers[1] != 0;
    const bool second = v.numbers[2] != 0;
    const auto remap = static_cast<uint16_t>(v.numbers[3]);
    DEVIO_LOG(log(), kLogDebug,
              "sending OnKeyDiverted(swid=0x%x control=%d, diverted=%d, remap=%d)", swid, control,
              diverted ? 1 : 0, remap);
    Producer<KeyReport>::produce(
        [=](KeyReport* s) { s->OnKeyDiverted(swid, control, diverted, second, remap); },
        "IFeature1B04SpecialKeys::KeyReport::OnKeyDiverted");
  } else if (event.handler == "onKeyChange") {
    std::vector<uint16_t> controls;
    // Every answer number becomes a control id truncated to 16 bits, so the list is as long as the
    // event's number list.
    for (int64_t c : v.numbers) controls.push_back(static_cast<uint16_t>(c));
    Producer<KeyReport>::produce([controls](KeyReport* s) { s->onKeyChange(controls); },
                                 "IFeature1B04SpecialKeys::KeyReport::onKeyChange");
  } else if (event.handler == "onRawXY") {
    // The casts read the low 16 bits as signed: 0xFFFE becomes -2.
    const auto x = static_cast<int16_t>(v.numbers[0]);
    const auto y = static_cast<int16_t>(v.numbers[1]);
    Producer<RawXYReport>::produce([=](RawXYReport* s) { s->onRawXY(x, y); },
                                   "IFeature1B04SpecialKeys::RawXYReport::onRawXY");
  }
}

}  // namespace devio
