/*
 * Implements the feature-set feature (id 0x0001). GetCount returns how many features the device
 * lists, and GetFeatureID maps one index to its id, flags and version. Both ask for cached
 * answers.
 */
#include "devio/feature0001_feature_set.h"

#include "devio/feature_registry.h"
#include "devio/log.h"

namespace devio {
namespace {

LogContext g_log("Feature0001FeatureSet");

}  // namespace

void register_feature0001_feature_set() {
  register_feature_class<Feature0001FeatureSet>(0x0001, &g_log);
}

Feature0001FeatureSet::Feature0001FeatureSet(Byte index, std::weak_ptr<IDevice> device)
    : Feature(0x0001, index, std::move(device)) {}

bool Feature0001FeatureSet::GetCount(int* count) {
  std::vector<Byte> r;
  if (!sendFeatureQuery(Query(0).need(1).cached(1), r)) return false;
  if (count) *count = r[0];
  DEVIO_LOG(g_log, kLogDebug, "Feature0001FeatureSet::GetCount(* count = %d)", r[0]);
  return true;
}

bool Feature0001FeatureSet::GetFeatureID(Byte featureIndex, int* featureID, bool* engineeringHidden,
                                         bool* swHidden, bool* obsolete, int* version) {
  std::vector<Byte> r;
  // Answer layout: the id big-endian in bytes 0-1, flags in byte 2, version in byte 3; a short
  // answer is padded with zeros. Example: 00 03 40 02 gives id 0x0003 with swHidden set and
  // version 2.
  if (!sendFeatureCommand(1, {featureIndex}, r, 1)) return false;
  r.resize(4, 0);
  const int id = r[0] << 8 | r[1];
  const Byte flags = r[2];
  if (featureID) *featureID = id;
  if (obsolete) *obsolete = (flags & 0x80) != 0;
  if (swHidden) *swHidden = (flags & 0x40) != 0;
  if (engineeringHidden) *engineeringHidden = (flags & 0x20) != 0;
  if (version) *version = r[3];
  DEVIO_LOG(g_log, kLogDebug,
            "Feature0001FeatureSet::GetFeatureID(featureIndex = %d, *featureID = 0x%08x, "
            "*engineeringHidden = %d, *swHidden = %d, *obsolete = %d, *version = %d)",
            featureIndex, id, (flags >> 5) & 1, (flags >> 6) & 1, (flags >> 7) & 1, r[3]);
  return true;
}

}  // namespace devio
