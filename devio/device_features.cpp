// How Device discovers the features of a Qorp 2.0 device, finds them by id, and keeps
// track of its firmware identity so that it notices a firmware change under it.
#include <cstdio>

#include "devio/device.h"
#include "devio/device_log.h"
#include "devio/feature_registry.h"
#include "devio/ifeature0000_root.h"
#include "devio/ifeature0001_feature_set.h"
#include "devio/ifeature0003_firmware_info.h"

namespace devio {

// Looks for an object already made for this index, first among live features and then among those
// set aside by forget(), and returns it only if its id still matches. Otherwise it returns null
// and the caller creates one. Reusing the object keeps the same instance across a forget() and
// reload, so holders of the old pointer see the refreshed feature.
std::shared_ptr<Feature> Device::reuse_or_create(int id, Byte index) {
  std::lock_guard lock(features_mutex_);
  for (auto* map : {&features_, &forgotten_}) {
    auto it = map->find(index);
    if (it != map->end() && it->second->id() == id) return it->second;
  }
  return nullptr;
}

// Storing an index takes it out of forgotten_, so a reused object ends up in only one of the two
// maps.
void Device::store_feature(Byte index, const std::shared_ptr<Feature>& feature) {
  std::lock_guard lock(features_mutex_);
  features_[index] = feature;
  forgotten_.erase(index);
}

// root_state_ caches the outcome of probing the root feature: 0 not yet known, 1 known not to be a
// QRP 2.0 device, 2 root loaded. retry resets it to 0 so the device is asked again. Nested calls
// on the same thread (load_feature, load_fwinfo, read_fwinfo) take load_mutex_ again while it is
// held here.
bool Device::load_feature_root(bool retry) {
  std::lock_guard load(load_mutex_);
  if (retry) {
    DEVIO_LOG(device_log(), kLogInfo, "Device::load_feature_root - retry was requested");
    root_state_ = 0;
  }
  // Sampled before any request of this call can fill the response cache, so it tells whether
  // answers from earlier, such as from a cache file, were already present.
  const bool cache_had_entries = response_cache_size() != 0;
  if (root_state_ == 2) {
    DEVIO_LOG(device_log(), kLogVerbose,
              "Device::load_feature_root - using previous true result (feature already loaded)");
    return true;
  }
  if (root_state_ == 1) {
    // A remembered negative answer sets NotQrp20 again, so every caller sees the same error rather
    // than whatever the last command left.
    set_error(NotQrp20);
    DEVIO_LOG(device_log(), kLogDebug,
              "Device::load_feature_root - using previous false result (NotQrp20)");
    return false;
  }
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_feature_root enter");
  std::shared_ptr<Feature> root = reuse_or_create(IFeature0000Root::kId, 0);
  if (!root) root = create_feature(IFeature0000Root::kId, 0, weak_from_this());
  if (!root) {
    set_error(GeneralFailure, "cannot create root feature");
    DEVIO_LOG(device_log(), kLogWarning,
              "Device::load_feature_root exit (false, cannot create root feature)");
    return false;
  }
  auto typed = std::dynamic_pointer_cast<IFeature0000Root>(root);
  if (!typed) {
    set_error(GeneralFailure, "load_feature_root cannot cast root feature");
    DEVIO_LOG(device_log(), kLogWarning,
              "Device::load_feature_root exit (false, cannot cast root feature)");
    return false;
  }
  // TargetSw is the probe. Failing with Qrp10Error1 means the device speaks the older protocol,
  // and that answer is remembered. Any other failure leaves root_state_ at 0, so the next call
  // probes again.
  if (!typed->TargetSw(nullptr, nullptr)) {
    if (error_record().err == Qrp10Error1) {
      root_state_ = 1;
      set_error(NotQrp20);
      DEVIO_LOG(device_log(), kLogInfo,
                "Device::load_feature_root exit (false, not QRP 2.0 device)");
    } else {
      DEVIO_LOG(device_log(), kLogWarning, "Device::load_feature_root exit (false, error)");
    }
    return false;
  }
  // State and root are stored before load_fwinfo runs, because reading firmware info goes through
  // load_feature, which calls back here and must find the root already loaded at index 0.
  root_state_ = 2;
  store_feature(0, root);
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_feature_root success, now need a ping");
  need_ping_.store(true);
  if (!load_fwinfo(cache_had_entries)) {
    if (cache_had_entries && error_record().err == FwVersionChanged) {
      // The identity came from a cache file of other firmware, which the check has just
      // forgotten: the device itself answers from here on. The caller asked for features,
      // not for a stale file's outcome.
      DEVIO_LOG(device_log(), kLogInfo,
                "load_feature_root: cached answers were another firmware's, loading again");
      return load_feature_root(true);
    }
    DEVIO_LOG(device_log(), kLogWarning, "load_feature_root failing (load_fwinfo failed)");
    return false;
  }
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_feature_root exit (true, success)");
  return true;
}

bool Device::retry_load_feature_root() {
  DEVIO_LOG(device_log(), kLogInfo, "Device::retry_load_feature_root");
  return load_feature_root(true);
}

// Asks the root feature which index serves id, then reuses or creates the object for that index
// and refreshes its type flags. A nonzero use_cache lets GetFeature answer from the response
// cache. Returns null with the error set by the failed step.
std::shared_ptr<Feature> Device::load_feature(int id, int use_cache) {
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_feature(0x%04x)", id);
  std::lock_guard load(load_mutex_);
  if (!load_feature_root(false)) return nullptr;
  auto root = feature_at(0);
  if (id == IFeature0000Root::kId) return root;
  auto typed = std::dynamic_pointer_cast<IFeature0000Root>(root);
  if (!typed) {
    set_error(GeneralFailure, "load_feature cannot cast root feature");
    return nullptr;
  }
  Byte index = 0;
  bool obsolete = false, hidden = false, engineering = false;
  int version = 0;
  if (!typed->GetFeature(id, &index, &obsolete, &hidden, &engineering, &version, use_cache)) {
    return nullptr;
  }
  // Index 0 belongs to the root itself, so a root answer of 0 means the device lacks the feature.
  if (index == 0) {
    set_error(NotPresent);
    return nullptr;
  }
  std::shared_ptr<Feature> feature = reuse_or_create(id, index);
  if (!feature) feature = create_feature(id, index, weak_from_this());
  feature->set_type_flags(obsolete, hidden, engineering, version);
  store_feature(index, feature);
  return feature;
}

std::shared_ptr<Feature> Device::feature_by_id(int id) {
  DEVIO_LOG(device_log(), kLogVerbose, "Device::feature_by_id(0x%04x)", id);
  {
    // Only the lookup holds the map's lock: loading waits for answers that the classifier
    // can only deliver after taking it.
    std::lock_guard lock(features_mutex_);
    for (const auto& [index, feature] : features_) {
      if (feature->id() == id) return feature;
    }
  }
  // Once load_features has walked the whole set, a miss in the scan is final and no request is
  // sent. Otherwise the root is asked, and a cached answer is allowed.
  if (all_features_loaded_.load()) {
    set_error(NotPresent);
    return nullptr;
  }
  return load_feature(id, 1);
}

// Returns a copy taken under the map lock, or an empty vector when enumeration fails.
std::vector<std::shared_ptr<Feature>> Device::features() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::features");
  if (!load_features()) return {};
  std::lock_guard lock(features_mutex_);
  std::vector<std::shared_ptr<Feature>> list;
  list.reserve(features_.size());
  for (const auto& [index, feature] : features_) list.push_back(feature);
  return list;
}

// Enumerates every feature through the feature set feature. all_features_loaded_ is set only after
// every index was read, so a failure partway leaves the features read so far stored and the next
// call starts over. forget() clears the flag.
bool Device::load_features() {
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_features()");
  std::lock_guard load(load_mutex_);
  if (!load_feature_root(false)) {
    DEVIO_LOG(device_log(), kLogWarning, "Device::load_features fail (load_feature_root fail)");
    return false;
  }
  if (all_features_loaded_.load()) {
    DEVIO_LOG(device_log(), kLogDebug, "Device::load_features success (all_features_loaded)");
    return true;
  }
  auto set = feature_as<IFeature0001FeatureSet>(*this, IFeature0001FeatureSet::kId);
  if (!set) {
    DEVIO_LOG(device_log(), kLogWarning, "Device::load_features fail (no IFeature0001FeatureSet)");
    return false;
  }
  int count = 0;
  if (!set->GetCount(&count)) {
    DEVIO_LOG(device_log(), kLogWarning, "Device::load_features fail (no featureSet->GetCount)");
    return false;
  }
  // Index 0 is the root, so the walk starts at 2 and treats count as the highest index, inclusive:
  // a count of 4 visits indices 2, 3 and 4.
  for (int index = 2; index <= count; ++index) {
    int id = 0, version = 0;
    bool engineering = false, hidden = false, obsolete = false;
    if (!set->GetFeatureID(static_cast<Byte>(index), &id, &engineering, &hidden, &obsolete,
                           &version)) {
      DEVIO_LOG(device_log(), kLogWarning,
                "Device::load_features fail (no featureSet->GetFeatureID %d)", index);
      return false;
    }
    const Byte at = static_cast<Byte>(index);
    std::shared_ptr<Feature> feature = reuse_or_create(id, at);
    if (!feature) feature = create_feature(id, at, weak_from_this());
    feature->set_type_flags(obsolete, hidden, engineering, version);
    store_feature(at, feature);
  }
  all_features_loaded_.store(true);
  DEVIO_LOG(device_log(), kLogDebug, "Device::load_features success (%d features)", count);
  return true;
}

// Drops what was learned about the device but keeps the objects. Every feature except the root at
// index 0 moves to forgotten_ for reuse_or_create to pick up again. root_state_ and
// all_features_loaded_ are reset so the next load asks the device afresh. The configured and
// pending lists are emptied and their features told, and cached responses are discarded.
void Device::forget() {
  DEVIO_LOG(device_log(), kLogInfo, "Device::forget() enter");
  {
    std::lock_guard load(load_mutex_);
    {
      std::lock_guard lock(features_mutex_);
      for (auto it = features_.begin(); it != features_.end();) {
        if (it->first == 0) {
          ++it;
          continue;
        }
        forgotten_[it->first] = it->second;
        it = features_.erase(it);
      }
    }
    root_state_ = 0;
    all_features_loaded_.store(false);
  }
  // The lists are swapped out under lifecycle_mutex_ and the features are told afterwards, so
  // feature callbacks run without that lock held.
  std::vector<std::shared_ptr<Feature>> configured, pending;
  {
    std::lock_guard lock(lifecycle_mutex_);
    configured.swap(configured_features_);
    pending.swap(pending_features_);
  }
  // Subscribers hear onConfigChange only if some feature was configured.
  if (!configured.empty()) {
    Producer<IDevice::ConfigChange>::produce([](IDevice::ConfigChange* s) { s->onConfigChange(); },
                                             "Device::Report::onConfigChange");
  }
  for (const auto& feature : configured) feature->clear_configured();
  for (const auto& feature : pending) feature->clear_pending_registered();
  {
    std::lock_guard lock(cache_mutex_);
    response_cache_.clear();
  }
  DEVIO_LOG(device_log(), kLogInfo, "Device::forget() exit");
}

// ---- Firmware identity ----

bool Device::load_fwinfo(bool cache_had_entries) {
  // Reads the firmware identity once and keeps it in fw_info_ until do_fwcheck or a failed cache
  // comparison clears it; this first read may use cached answers. Returns false with
  // FwVersionChanged when the cache file disagrees, and load_feature_root answers that with a
  // fresh load.
  std::lock_guard load(load_mutex_);
  if (!fw_info_.empty()) return true;
  fw_info_ = read_fwinfo(true);
  if (fw_info_.empty()) return false;
  // The identity may have come from the cache: the first real command verifies it.
  if (cache_had_entries) fwcheck_before_send_.store(true);
  if (!cache_file_agrees(fw_info_)) {
    fw_info_.clear();
    set_error(FwVersionChanged);
    return false;
  }
  // With the hardware away, the possibly cached identity is accepted for now. When connected,
  // do_fwcheck reads the device without the cache and compares.
  if (!hwdev_->connected()) return true;
  if (!do_fwcheck()) {
    DEVIO_LOG(device_log(), kLogWarning, "load_fwinfo failing (do_fwcheck failed)");
    return false;
  }
  return true;
}

// Builds a string naming the running firmware; cached decides whether GetEntityCount and GetFwInfo
// may answer from the response cache. An empty result means failure with the error set. A device
// without feature 0x0003 gets the literal "NotPresent", so it still compares equal across checks.
std::string Device::read_fwinfo(bool cached) {
  DEVIO_LOG(device_log(), kLogDebug, "read_fwinfo enter, cached=%d", cached ? 1 : 0);
  std::shared_ptr<Feature> feature = feature_by_id(IFeature0003FirmwareInfo::kId);
  if (!feature) {
    if (error_record().err == NotPresent) {
      DEVIO_LOG(device_log(), kLogDebug, "read_fwinfo returning NotPresent");
      return "NotPresent";
    }
    return {};
  }
  auto info = std::dynamic_pointer_cast<IFeature0003FirmwareInfo>(feature);
  if (!info) {
    set_error(GeneralFailure, "cannot cast feature to proper type");
    return {};
  }
  const int use_cache = cached ? 1 : 0;
  // Concatenates type, prefix, version and build, plus the unit value in upper-case hex when
  // with_unit is set. For example, type 1, prefix "ABC", version "12", build "0034" and unit 0x1F
  // give "1ABC1200341F".
  auto describe = [&](int entity, bool with_unit, uint32_t unit, std::string& out) {
    int type = 0;
    std::string prefix, version, build;
    if (!info->GetFwInfo(entity, &type, &prefix, &version, &build, nullptr, nullptr, use_cache)) {
      return false;
    }
    out = std::to_string(type) + prefix + version + build;
    if (with_unit) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", unit);
      out += hex;
    }
    return true;
  };

  std::string identity;
  // For version 0 of the feature, only entity 0 is described, and without the unit value.
  if (feature->version() != 0) {
    int count = 0;
    uint32_t unit = 0;
    if (!info->GetEntityCount(&count, &unit, nullptr, nullptr, nullptr, nullptr, nullptr,
                              use_cache)) {
      DEVIO_LOG(device_log(), kLogWarning, "read_fwinfo returning error=%d",
                static_cast<int>(error_record().err));
      return {};
    }
    // The entity found running last time is tried first, then the rest in order: with count 3 and
    // active_entity_ 1, the order is 1, 0, 2.
    std::vector<int> order;
    if (active_entity_ < count) order.push_back(active_entity_);
    for (int e = 0; e < count; ++e) {
      if (e != active_entity_) order.push_back(e);
    }
    for (int entity : order) {
      Byte rdnf = 0;
      if (!info->GetFwInfo(entity, nullptr, nullptr, static_cast<std::string*>(nullptr),
                           static_cast<std::string*>(nullptr), &rdnf, nullptr, use_cache)) {
        DEVIO_LOG(device_log(), kLogWarning, "read_fwinfo returning error=%d",
                  static_cast<int>(error_record().err));
        return {};
      }
      // Bit 0 of rdnf marks the running entity, and the first entity with it set becomes
      // active_entity_ and the identity. If no entity has it, the loop ends and entity 0 is
      // described without the unit.
      if ((rdnf & 1) == 0) continue;
      active_entity_ = entity;
      if (!describe(entity, true, unit, identity)) return {};
      DEVIO_LOG(device_log(), kLogDebug, "read_fwinfo returning %s", identity.c_str());
      return identity;
    }
  }
  if (!describe(0, false, 0, identity)) {
    DEVIO_LOG(device_log(), kLogWarning, "read_fwinfo returning error=%d",
              static_cast<int>(error_record().err));
    return {};
  }
  DEVIO_LOG(device_log(), kLogDebug, "read_fwinfo returning %s", identity.c_str());
  return identity;
}

// Re-reads the identity without the cache and compares it with fw_info_. Returns true when they
// match, or when no identity has been read yet so there is nothing to compare. On a change it
// resets what was learned, tells Connect subscribers, and returns false with FwVersionChanged.
bool Device::do_fwcheck() {
  DEVIO_LOG(device_log(), kLogDebug, "do_fwcheck entry");
  std::unique_lock load(load_mutex_);
  if (fw_info_.empty()) {
    DEVIO_LOG(device_log(), kLogDebug,
              "do_fwcheck exit, true, skipping check due to initial fwinfo not read yet");
    return true;
  }
  // in_fwcheck_ stops a nested check started by the requests that read_fwinfo itself sends.
  if (in_fwcheck_) {
    DEVIO_LOG(device_log(), kLogDebug,
              "do_fwcheck exit, true, skipping check due to being recursively called");
    return true;
  }
  in_fwcheck_ = true;
  std::string now = read_fwinfo(false);
  if (now.empty()) {
    DEVIO_LOG(device_log(), kLogWarning, "do_fwcheck error reading fw info, err=%d",
              static_cast<int>(error_record().err));
    // The uncached read may have failed on a stale index for feature 0x0003, so the feature is
    // looked up again through the root without the cache and read once more.
    if (!load_feature(IFeature0003FirmwareInfo::kId, 0)) {
      DEVIO_LOG(device_log(), kLogWarning,
                "do_fwcheck exit, false, error loading 0x0003 feature, err=%d",
                static_cast<int>(error_record().err));
      in_fwcheck_ = false;
      return false;
    }
    now = read_fwinfo(false);
  }
  in_fwcheck_ = false;
  if (now.empty()) {
    DEVIO_LOG(device_log(), kLogWarning, "do_fwcheck exit, false, error reading fw info, err=%d",
              static_cast<int>(error_record().err));
    return false;
  }
  // A fresh identity was read, so the check pending before the first send is no longer needed.
  fwcheck_before_send_.store(false);
  if (now == fw_info_) {
    DEVIO_LOG(device_log(), kLogDebug, "do_fwcheck exit, true, fw version matched (%s)",
              now.c_str());
    return true;
  }
  const std::string old = fw_info_;
  // forget() empties the feature maps, and fw_info_ is cleared so the next load_fwinfo reads the
  // new firmware's identity; cache_dirty_ marks the cache as changed.
  forget();
  fw_info_.clear();
  {
    std::lock_guard lock(cache_mutex_);
    cache_dirty_ = true;
  }
  // This call's hold on load_mutex_ is released before subscribers run, so they can call back into
  // the device.
  load.unlock();
  auto self = shared_from_this();
  Producer<IDevice::Connect>::produce([=](IDevice::Connect* s) { s->onFirmwareChanged(self); },
                                      "Device::Connect::onFirmwareChanged");
  DEVIO_LOG(device_log(), kLogWarning, "do_fwcheck exit, false, FwVersionChanged (old=%s new=%s)",
            old.c_str(), now.c_str());
  set_error(FwVersionChanged);
  return false;
}

}  // namespace devio
