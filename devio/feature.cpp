/*
 * Implements the feature base. Each command is framed with the feature's index and the device's
 * current software id, sent through the device held by a weak pointer, and the answer is checked
 * against that id. Each operation first locks the device and fails with DeviceRemoved when it is
 * gone. Notifications from the device are produced to FeatureReport subscribers first and then
 * passed to the overridable hooks. set_configured and register_pending_change call into the device
 * and keep a success in atomic flags, so later calls return early.
 */
#include "devio/feature.h"

#include "devio/log.h"
#include "devio/report.h"

namespace devio {
namespace {

LogContext g_log("Feature");

}  // namespace

Feature::Feature(int id, Byte index, std::weak_ptr<IDevice> device)
    : id_(id), index_(index), device_(std::move(device)) {}

Feature::~Feature() = default;

// The software id is read from the device on every call, so a command framed after the device
// changes its id carries the new id.
std::vector<Byte> Feature::frame(IDevice& device, int function, const Params& params) const {
  return make_qrp20_command(index_, static_cast<unsigned>(function), device.swid(), params);
}

// Sends the framed command without waiting for or checking an answer; the result is whatever
// sendCommand returns.
bool Feature::sendFeatureCommandWithoutResponse(int function, const Params& params) {
  auto dev = device_.lock();
  if (!dev) {
    set_error(DeviceRemoved);
    return false;
  }
  return dev->sendCommand(frame(*dev, function, params), false);
}

bool Feature::sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                                 int use_cache) {
  // An empty list means no echoed positions. One static list is shared by every call instead of
  // building a new one each time.
  static const std::vector<unsigned> kNoPositions;
  return exchange(function, params, result, use_cache, kNoPositions);
}

bool Feature::sendFeatureCommand(int function, const Params& params, std::vector<Byte>& result,
                                 int use_cache, std::vector<unsigned> compare_positions) {
  return exchange(function, params, result, use_cache, compare_positions);
}

// Shared path of both sendFeatureCommand overloads and sendFeatureQuery. `answer` holds the raw
// reply, and check_qrp20_response checks it against the command, the function and the software id
// before filling `result`. When the send fails, this method returns false and sets no error of its
// own.
bool Feature::exchange(int function, const Params& params, std::vector<Byte>& result, int use_cache,
                       const std::vector<unsigned>& positions) {
  auto dev = device_.lock();
  if (!dev) {
    set_error(DeviceRemoved);
    return false;
  }
  const std::vector<Byte> command = frame(*dev, function, params);
  std::vector<Byte> answer;
  if (!dev->sendSynchronousCommand(command, answer, use_cache, positions)) return false;
  // The engine may have changed its software id while retrying: check against the id in
  // use now, which the resent command carried.
  return check_qrp20_response(command, static_cast<unsigned>(function), dev->swid(), answer,
                              result);
}

// A failed exchange keeps the device's error unless the query names a send_error. Example:
// Query(1).need(3) whose answer carries a 2-byte result logs the shortfall and fails with
// CommandResponseTooShort.
bool Feature::sendFeatureQuery(const Query& query, std::vector<Byte>& result) {
  if (!exchange(query.function, query.params, result, query.use_cache, query.compare_positions)) {
    if (query.send_error != NoError) set_error(query.send_error);
    return false;
  }
  if (result.size() < query.min_length) {
    DEVIO_LOG(g_log, kLogDebug, "Feature 0x%04x function %d: %d result bytes, %d needed", id_,
              query.function, static_cast<int>(result.size()), static_cast<int>(query.min_length));
    set_error(CommandResponseTooShort);
    return false;
  }
  return true;
}

// Default hooks for features with nothing to write or handle: writing pending changes succeeds
// with no work.
bool Feature::write_pending_changes(bool) {
  return true;
}
void Feature::handle_notification(int, const std::vector<Byte>&) {}
void Feature::handle_unexpected_response(unsigned, unsigned, const std::vector<Byte>&) {}

// The lambda captures function and payload by value, so it holds its own copy of the payload.
// Subscribers are produced to before the subclass hook runs.
void Feature::onFeatureReport(int function, const std::vector<Byte>& payload) {
  produce([=](FeatureReport* s) { s->onFeatureReport(function, payload); },
          "Feature::FeatureReport::onFeatureReport");
  handle_notification(function, payload);
}

void Feature::onUnexpectedResponse(unsigned function, unsigned swid,
                                   const std::vector<Byte>& payload) {
  produce([=](FeatureReport* s) { s->onUnexpectedResponse(function, swid, payload); },
          "Feature::FeatureReport::onUnexpectedResponse");
  handle_unexpected_response(function, swid, payload);
}

// Returns at once once configured. configured_ is stored only after the device accepts the claim.
bool Feature::set_configured() {
  if (configured_.load()) return true;
  auto dev = device_.lock();
  if (!dev) {
    set_error(DeviceRemoved);
    return false;
  }
  // Only a successful claim counts: a failed one must be tried again at the next change.
  if (!dev->set_configured(self())) {
    DEVIO_LOG(g_log, kLogWarning, "Feature::set_configured(0x%04x) failed, err=%u", id_,
              static_cast<unsigned>(error_record().err));
    return false;
  }
  configured_.store(true);
  return true;
}

// Refused with ReentrantPendingChange while the device has marked this feature as writing its
// pending changes, so registration cannot happen from inside that write. A registration already
// made returns true without calling the device again.
bool Feature::register_pending_change() {
  if (writing_pending_.load()) {
    set_error(ReentrantPendingChange);
    return false;
  }
  if (pending_registered_.load()) return true;
  auto dev = device_.lock();
  if (!dev) {
    set_error(DeviceRemoved);
    return false;
  }
  if (!dev->register_pending_change(self())) return false;
  pending_registered_.store(true);
  return true;
}

void Feature::set_type_flags(bool obsolete, bool hidden, bool engineering, int version) {
  obsolete_.store(obsolete);
  hidden_.store(hidden);
  engineering_.store(engineering);
  version_.store(version);
}

}  // namespace devio
