#include "devio/feature_registry.h"

#include <map>
#include <mutex>

#include "devio/feature.h"
#include "devio/log.h"

namespace devio {

// Defined by the core feature files.
void register_feature0000_root();
void register_feature0001_feature_set();
void register_feature0003_firmware_info();
void register_feature0005_device_name_type();
void register_feature0020_config_change();
// Defined in features/dfu_features.cpp.
void register_dfu_features();
// Defined in features/profile_features.cpp.
void register_profile_features();
// Defined in features/catalogue_features.cpp.
void register_catalogue_features();

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, FeatureFactory> factories;
};

Registry& raw_registry() {
  static Registry registry;
  return registry;
}

// The core features are what every device needs before anything else, so the table
// brings them in itself: nothing else would make the linker keep their files.
Registry& registry() {
  static const bool core_registered = [] {
    register_feature0000_root();
    register_feature0001_feature_set();
    register_feature0003_firmware_info();
    register_feature0005_device_name_type();
    register_feature0020_config_change();
    register_dfu_features();
    register_profile_features();
    register_catalogue_features();
    return true;
  }();
  (void)core_registered;
  return raw_registry();
}

}  // namespace

void register_feature(int id, FeatureFactory factory, const LogContext* announce) {
  Registry& r = raw_registry();
  bool added;
  {
    std::lock_guard lock(r.mutex);
    added = r.factories.insert_or_assign(id, std::move(factory)).second;
  }
  if (added && announce) DEVIO_LOG(*announce, kLogDebug, "Devio: Feature%04X included", id);
}

bool feature_registered(int id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.factories.count(id) != 0;
}

std::shared_ptr<Feature> create_feature(int id, Byte index, std::weak_ptr<IDevice> device) {
  Registry& r = registry();
  FeatureFactory factory;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(id);
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory) return factory(index, std::move(device));
  return std::make_shared<Feature>(id, index, std::move(device));
}

}  // namespace devio
