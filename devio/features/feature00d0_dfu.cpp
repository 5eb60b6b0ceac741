/*
 * Carries a firmware update. DFUStart sends the first block on function 4, DFUSendPacket sends
 * later blocks on functions 0 to 3 in turn, and DFURestart sends function 5. Each packet answer
 * and each status notification reaches Report subscribers through report() as a packet number with
 * the raw bytes.
 */
#include "devio/features/feature00d0_dfu.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature00d0DFU");

constexpr int kStartFunction = 4;
constexpr int kRestartFunction = 5;
// A status answer or notification must reach the status byte.
constexpr size_t kMinStatusLength = IFeature00d0DFU::kStatusOffset + 1;

}  // namespace

void register_feature00d0_dfu() {
  register_feature_class<Feature00d0DFU>(IFeature00d0DFU::kId, &g_log);
}

Feature00d0DFU::Feature00d0DFU(Byte index, std::weak_ptr<IDevice> device)
    : Feature(IFeature00d0DFU::kId, index, std::move(device)) {}

bool Feature00d0DFU::DFUStart(const std::vector<Byte>& block, int* status,
                              std::vector<Byte>* result) {
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(kStartFunction).with(block).need(kMinStatusLength), r)) {
    return false;
  }
  if (status) *status = r[kStatusOffset];
  if (result) *result = std::move(r);
  return true;
}

bool Feature00d0DFU::DFUSendPacket(unsigned packetNumber, const std::vector<Byte>& block) {
  // Functions cycle on the one-based count: packetNumber 0 goes out on function 1, 3 on function
  // 0, and 4 on function 1 again. Subscribers receive that one-based number.
  const unsigned n = packetNumber + 1;
  DEVIO_LOG(g_log, kLogInfo, "DFUSendPacket:Sending packet : 0x%04x", n);
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(static_cast<int>(n % 4)).with(block).need(kMinStatusLength), r)) {
    return false;
  }
  report(n, r);
  return true;
}

bool Feature00d0DFU::DFURestart(Byte value) {
  std::vector<Byte> r;
  return sendFeatureCommand(kRestartFunction, {value}, r, 0);
}

void Feature00d0DFU::handle_notification(int, const std::vector<Byte>& payload) {
  // The block number and the status must both have arrived.
  if (payload.size() < kMinStatusLength) {
    // A short notification records the error and reports nothing.
    set_error(CommandResponseTooShort);
    return;
  }
  // Bytes 2 and 3 give the packet number big-endian; for example, 0x00 0x05 is 5.
  report(static_cast<unsigned>(payload[2] << 8 | payload[3]), payload);
}

void Feature00d0DFU::report(unsigned packetNumber, const std::vector<Byte>& data) {
  // By value: run-loop subscribers get their call later, each with its own copy.
  Producer<Report>::produce([packetNumber, data](Report* s) { s->onDfuStatus(packetNumber, data); },
                            "IFeature00d0DFU::Report::onDfuStatus");
}

}  // namespace devio
