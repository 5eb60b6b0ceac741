/*
 * Moves a StoredProfileBackup to and from the current user's tool key through the platform
 * registry wrapper. One table, kDwords, drives Save, Load and Erase, so each DWORD value is
 * written, read and removed under the same name. Field maps a table row to a member of the backup
 * or of its owner identity. Save removes "ProfileData" before the DWORDs and writes it last, so
 * its presence marks a complete backup.
 */
#include "app/profile_backup_store.h"

#include "app/package_identity.h"
#include "platform/registry.h"

namespace app::profile_backup_store {
namespace {

namespace reg = platform::registry;

constexpr char kProfileData[] = "ProfileData";

// The values beside "ProfileData", in the order they are written.
struct DwordValue {
  // Each row sets exactly one of member and ownerMember; the other is nullptr.
  const char* name;
  uint32_t StoredProfileBackup::*member;
  uint32_t MouseIdentity::*ownerMember;
};
constexpr DwordValue kDwords[] = {
    {"ProfileId", &StoredProfileBackup::profileId, nullptr},
    {"ResIndex", &StoredProfileBackup::resolutionIndex, nullptr},
    {"ProfileLighting", &StoredProfileBackup::profileLighting, nullptr},
    {"BatteryLighting", &StoredProfileBackup::batteryLighting, nullptr},
    {"DpiLighting", &StoredProfileBackup::dpiLighting, nullptr},
    {"ProfileModel", nullptr, &MouseIdentity::model},
    {"ProfileUnitId", nullptr, &MouseIdentity::unitId},
    {"ProfileLayout", nullptr, &MouseIdentity::layout},
};

// The reference overload lets Load read straight into the backup; the value overload serves Save.
uint32_t& Field(StoredProfileBackup& b, const DwordValue& v) {
  return v.member ? b.*v.member : b.owner.*v.ownerMember;
}
uint32_t Field(const StoredProfileBackup& b, const DwordValue& v) {
  return v.member ? b.*v.member : b.owner.*v.ownerMember;
}

}  // namespace

bool Save(const StoredProfileBackup& backup) {
  // A wrong-sized backup is refused before the registry is touched, so any stored backup stays as
  // it was.
  if (backup.profileData.size() != kProfileDataSize) return false;
  reg::Key key;
  if (reg::Key::create(reg::Hive::CurrentUser, RegistryKeyPath(), key) != reg::kSuccess) {
    return false;
  }
  // Without "ProfileData" the key holds no backup while the others change.
  const reg::Status removed = key.deleteValue(kProfileData);
  // kNotFound only means there was no earlier backup; any other failure stops before a DWORD
  // changes.
  if (removed != reg::kSuccess && removed != reg::kNotFound) return false;
  for (const DwordValue& v : kDwords) {
    // A failure here returns with "ProfileData" already removed, so the key holds no backup.
    if (key.writeDword(v.name, Field(backup, v)) != reg::kSuccess) return false;
  }
  return key.writeBinary(kProfileData, backup.profileData) == reg::kSuccess;
}

bool Load(StoredProfileBackup* backup) {
  reg::Key key;
  if (reg::Key::open(reg::Hive::CurrentUser, RegistryKeyPath(), key) != reg::kSuccess) {
    return false;
  }
  // Values are read into a local copy, and the caller's backup is assigned only when every read
  // succeeds.
  StoredProfileBackup loaded;
  reg::ValueType type;
  if (key.valueType(kProfileData, type) != reg::kSuccess || type != reg::ValueType::Binary) {
    return false;
  }
  if (key.readBinary(kProfileData, loaded.profileData) != reg::kSuccess ||
      loaded.profileData.size() != kProfileDataSize) {
    return false;
  }
  for (const DwordValue& v : kDwords) {
    if (key.readDword(v.name, Field(loaded, v)) != reg::kSuccess) return false;
  }
  // With a null backup the call only checks presence, which is how Stored uses it.
  if (backup) *backup = std::move(loaded);
  return true;
}

bool Stored() {
  return Load(nullptr);
}

bool Erase() {
  reg::Key key;
  const reg::Status opened = reg::Key::open(reg::Hive::CurrentUser, RegistryKeyPath(), key);
  // A missing key counts as erased.
  if (opened == reg::kNotFound) return true;
  if (opened != reg::kSuccess) return false;
  const reg::Status data = key.deleteValue(kProfileData);
  if (data != reg::kSuccess && data != reg::kNotFound) return false;
  bool ok = true;
  // The loop goes on past a failed delete, so as many values as possible go; any failure other
  // than absence makes the result false.
  for (const DwordValue& v : kDwords) {
    const reg::Status s = key.deleteValue(v.name);
    if (s != reg::kSuccess && s != reg::kNotFound) ok = false;
  }
  return ok;
}

}  // namespace app::profile_backup_store
