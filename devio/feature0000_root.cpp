/*
 * Implements the root feature (id 0x0000). Function 0 looks up a feature's index, flags and
 * version by its id. Function 1 returns the protocol and target-software values and echoes a ping
 * byte. TargetSw keeps the values from its first successful function-1 call under a mutex, and
 * Ping sends function 1 with the given byte and checks the echo.
 */
#include "devio/feature0000_root.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature0000Root");

}  // namespace

void register_feature0000_root() {
  register_feature_class<Feature0000Root>(0x0000, &g_log);
}

Feature0000Root::Feature0000Root(Byte index, std::weak_ptr<IDevice> device)
    : Feature(0x0000, index, std::move(device)) {}

// The feature id is sent as two big-endian bytes. A short answer is padded with zeros to 3 bytes,
// so a missing index, flags or version reads as 0. Flag bits are 7 obsolete, 6 hidden and 5
// engineering; for example 0x60 sets hidden and engineering. Null out-pointers are skipped.
bool Feature0000Root::GetFeature(int featureId, Byte* featureIndex, bool* obsolete, bool* hidden,
                                 bool* engineering, int* version, int use_cache) {
  std::vector<Byte> r;
  if (!sendFeatureCommand(0, {static_cast<Byte>(featureId >> 8), static_cast<Byte>(featureId)}, r,
                          use_cache)) {
    return false;
  }
  r.resize(3, 0);
  const Byte flags = r[1];
  if (featureIndex) *featureIndex = r[0];
  if (obsolete) *obsolete = (flags & 0x80) != 0;
  if (hidden) *hidden = (flags & 0x40) != 0;
  if (engineering) *engineering = (flags & 0x20) != 0;
  if (version) *version = r[2];
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0000Root::GetFeature(featureId = 0x%08x, *featureIndex = %d, *obsolete = %d, "
            "*hidden = %d, *engineering = %d, *version = %d)",
            featureId, r[0], (flags >> 7) & 1, (flags >> 6) & 1, (flags >> 5) & 1, r[2]);
  return true;
}

bool Feature0000Root::GetProtocolVersion(Byte ping_sent, int* protocol, int* targetsw,
                                         Byte* ping_received) {
  std::vector<Byte> r;
  // The ping byte goes in the third parameter. Only a ping of 0 asks for a cached answer
  // (use_cache 1); any other byte uses 0.
  const Query query = Query(1).with({0x00, 0x00, ping_sent}).need(3).cached(ping_sent == 0 ? 1 : 0);
  if (!sendFeatureQuery(query, r)) return false;
  if (protocol) *protocol = r[0];
  if (targetsw) *targetsw = r[1];
  if (ping_received) *ping_received = r[2];
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0000Root::GetProtocolVersion(ping_sent = %d, *protocol = %d, *targetsw = %d, "
            "*ping_received = %d",
            ping_sent, r[0], r[1], r[2]);
  return true;
}

// target_known_ is set only after a successful query, so a failed first query is tried again on
// the next call. The mutex keeps concurrent callers from querying twice or reading the fields
// while they are being written.
bool Feature0000Root::TargetSw(int* protocol, int* targetsw) {
  std::lock_guard lock(target_mutex_);
  if (!target_known_) {
    if (!GetProtocolVersion(0, &protocol_, &targetsw_, nullptr)) return false;
    target_known_ = true;
  }
  if (protocol) *protocol = protocol_;
  if (targetsw) *targetsw = targetsw_;
  DEVIO_LOG(g_log, kLogDebug, "Feature0000Root::TargetSw(*protocol = %d, *targetsw = %d", protocol_,
            targetsw_);
  return true;
}

bool Feature0000Root::Ping(Byte value) {
  std::vector<Byte> r;
  // compare({2}) makes the exchange check that the answer echoes payload position 2. A different
  // byte in r[2] fails here with PingMismatch.
  if (!sendFeatureQuery(Query(1).with({0x00, 0x00, value}).need(3).compare({2}), r)) return false;
  if (r[2] != value) {
    set_error(PingMismatch);
    return false;
  }
  DEVIO_LOG(g_log, kLogDebug, "Feature0000Root::Ping(%d)", value);
  return true;
}

}  // namespace devio
