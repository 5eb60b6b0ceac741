// The profile backup as it is parked in the tool's registry key, so that it survives the
// end of the tool: "ProfileData" (the 4096 bytes of profile memory), "ProfileId",
// "ResIndex", "ProfileLighting", "BatteryLighting" and "DpiLighting", and beside them the
// identity of the mouse it was read from ("ProfileModel", "ProfileUnitId",
// "ProfileLayout"), which a restore checks before it writes anything.
//
// A backup is whole or absent: "ProfileData" is removed before the other values are
// written and written back last, so a save cut short leaves no backup that mixes two
// mice or two runs, and a reader takes a backup only when every value is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace app {

inline constexpr size_t kProfileSectors = 16;
inline constexpr size_t kProfileSectorSize = 256;
inline constexpr size_t kProfileDataSize = kProfileSectors * kProfileSectorSize;

// Which mouse a backup belongs to.
struct MouseIdentity {
  uint32_t model = 0;   // the model id the mouse reports
  uint32_t unitId = 0;  // the unit's own number
  uint32_t layout = 0;  // profile memory: sector count << 16 | sector size
  bool operator==(const MouseIdentity&) const = default;
};

struct StoredProfileBackup {
  std::vector<uint8_t> profileData;  // kProfileDataSize bytes
  uint32_t profileId = 0;
  uint32_t resolutionIndex = 0;
  uint32_t profileLighting = 0;
  uint32_t batteryLighting = 0;
  uint32_t dpiLighting = 0;
  MouseIdentity owner;
};

namespace profile_backup_store {

// Creates the key if needed and writes the backup; false when the key cannot be created
// or a value cannot be written (no backup is left in the key then).
bool Save(const StoredProfileBackup& backup);
// The backup in the key; false when there is none or it is incomplete or malformed
// (a "ProfileData" that is not binary or not exactly kProfileDataSize bytes, a missing
// value).
bool Load(StoredProfileBackup* backup);
// Whether the key holds a backup that Load would take.
bool Stored();
// Removes the backup's values ("ProfileData" first); the key and any other value stay.
bool Erase();

}  // namespace profile_backup_store
}  // namespace app
