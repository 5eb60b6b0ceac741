#include "app/drivers/devio_profile_backup.h"

#include <algorithm>

#include "app/app_trace.h"
#include "devio/feature.h"
#include "devio/features/feature8100_onboard_profiles.h"
#include "devio/features/ifeature1300_led_control.h"
#include "devio/features/ifeature8100_onboard_profiles.h"
#include "devio/ifeature0003_firmware_info.h"
#include "platform/usb_ids.h"

namespace app {
namespace {

using devio::IFeature1300LEDControl;
using devio::IFeature8100OnboardProfiles;

// More LEDs than this is no mouse we know: nothing of its lighting is saved.
constexpr int kMaxLeds = 16;

std::shared_ptr<IFeature1300LEDControl> LedFeature(devio::IDevice& mouse) {
  return devio::feature_as<IFeature1300LEDControl>(mouse, IFeature1300LEDControl::kId);
}
std::shared_ptr<IFeature8100OnboardProfiles> ProfilesFeature(devio::IDevice& mouse) {
  return devio::feature_as<IFeature8100OnboardProfiles>(mouse, IFeature8100OnboardProfiles::kId);
}

uint32_t Layout(const IFeature8100OnboardProfiles::OnboardProfilesInfo& info) {
  return static_cast<uint32_t>(info.sectorCount) << 16 | info.sectorSize;
}

// Calls `visit` for every LED of the kinds the backup keeps, with the number it answers
// to and the saved value that belongs to it. False when the LEDs cannot be listed or
// `visit` fails.
template <class Visit>
bool ForEachSavedLed(IFeature1300LEDControl& led, StoredProfileBackup& record, Visit visit) {
  int count = 0;
  if (!led.GetLEDCount(&count) || count > kMaxLeds) return false;
  for (int position = 0; position < count; ++position) {
    IFeature1300LEDControl::LEDInfo info;
    if (!led.GetLEDInfo(position, &info)) continue;
    uint32_t* value = nullptr;
    switch (info.type) {
      case IFeature1300LEDControl::Battery:
        value = &record.batteryLighting;
        break;
      case IFeature1300LEDControl::Profile:
        value = &record.profileLighting;
        break;
      case IFeature1300LEDControl::DPI:
        value = &record.dpiLighting;
        break;
      default:
        continue;
    }
    // The LED answers to the number its information reports, not to its position.
    if (!visit(info.index, *value)) return false;
  }
  return true;
}

// A piece of a sector whose answer was lost is sent again by the library, and the mouse
// may have taken it the first time: the rest of the sector would then sit 16 bytes further
// on, with every call a success. Each sector is read back; one that differs is written
// once more from its start, and one that still differs fails the restore, so that the
// backup is kept.
bool WriteSectorChecked(devio::IFeature8100OnboardProfiles& f8100, uint16_t sector,
                        const std::vector<devio::Byte>& bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!devio::WriteSector(f8100, sector, bytes)) return false;
    std::vector<devio::Byte> written;
    if (!devio::ReadSector(f8100, sector, bytes.size(), &written)) return false;
    if (written == bytes) return true;
    AppTrace("  sector %u reads back other than written\n", static_cast<unsigned>(sector));
  }
  return false;
}

}  // namespace

bool ReadMouseIdentity(devio::IDevice& mouse, MouseIdentity* identity) {
  auto info = devio::feature_as<devio::IFeature0003FirmwareInfo>(
      mouse, devio::IFeature0003FirmwareInfo::kId);
  MouseIdentity id;
  if (!info || !info->GetModelId(&id.model) ||
      !info->GetEntityCount(nullptr, &id.unitId, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) {
    return false;
  }
  IFeature8100OnboardProfiles::OnboardProfilesInfo layout;
  auto profiles = ProfilesFeature(mouse);
  if (profiles && profiles->GetOnboardProfilesInfo(&layout)) id.layout = Layout(layout);
  if (identity) *identity = id;
  return true;
}

DevioProfileBackup::DevioProfileBackup(MouseSource mouse) : source_(std::move(mouse)) {}

std::shared_ptr<devio::IDevice> DevioProfileBackup::Mouse() const {
  return source_ ? source_() : nullptr;
}

void DevioProfileBackup::Discard() {
  record_ = StoredProfileBackup();
  sectorsRead_ = 0;
  loaded_ = false;
}

bool DevioProfileBackup::ReadLighting() {
  auto mouse = Mouse();
  if (!mouse) return false;
  auto led = LedFeature(*mouse);
  if (!led) return false;
  return ForEachSavedLed(*led, record_, [&](int index, uint32_t& value) {
    int nv = 0;
    if (!led->GetNvConfig(index, &nv)) return false;
    value = static_cast<uint32_t>(nv);
    return true;
  });
}

bool DevioProfileBackup::BackupFeature8100() {
  AppTrace("CArvexDFUDlg::BackupFeature8100\n");
  auto mouse = Mouse();
  if (!mouse) return false;
  auto f8100 = ProfilesFeature(*mouse);
  if (!f8100) {
    AppTrace("  m_vesk->feature<IFeature8100OnboardProfiles>() failed\n");
    return false;
  }
  if (!HoldsBackup()) {
    IFeature8100OnboardProfiles::OnboardProfilesInfo info;
    if (!f8100->GetOnboardProfilesInfo(&info)) {
      AppTrace("  f8100->GetOnboardProfilesInfo() failed\n");
      return false;
    }
    record_.profileData.assign(kProfileDataSize, 0);
  }
  // Kept with the backup, so that it is only ever written back to this mouse.
  if (!ReadMouseIdentity(*mouse, &record_.owner)) {
    AppTrace("  unable to identify the mouse\n");
    return false;
  }
  devio::ProfileId profile{};
  int resolution = 0;
  if (!f8100->GetActiveProfile(&profile) || !f8100->GetActiveProfileResolution(&resolution)) {
    AppTrace("  f8100->GetActiveProfile() or f8100->GetActiveProfileResolution() failed\n");
    return false;
  }
  record_.profileId = static_cast<uint32_t>(profile);
  record_.resolutionIndex = static_cast<uint32_t>(resolution);
  for (size_t sector = 0; sector < kProfileSectors; ++sector) {
    std::vector<devio::Byte> bytes;
    if (!devio::ReadSector(*f8100, static_cast<uint16_t>(sector), kProfileSectorSize, &bytes)) {
      AppTrace("  f8100->ReadData() failed\n");
      return false;
    }
    std::copy(bytes.begin(), bytes.end(),
              record_.profileData.begin() + static_cast<long>(sector * kProfileSectorSize));
    ++sectorsRead_;
  }
  return true;
}

bool DevioProfileBackup::Save() {
  if (!HoldsBackup()) return false;
  if (!profile_backup_store::Save(record_)) {
    AppTrace("  unable to save the profile backup\n");
    return false;
  }
  return true;
}

bool DevioProfileBackup::Load() {
  if (!Mouse()) return false;
  if (HoldsBackup()) return true;
  StoredProfileBackup stored;
  if (!profile_backup_store::Load(&stored)) return false;
  record_ = std::move(stored);
  loaded_ = true;
  return true;
}

bool DevioProfileBackup::BelongsTo(devio::IDevice& mouse, bool profileMemory) {
  MouseIdentity now;
  if (!ReadMouseIdentity(mouse, &now)) {
    AppTrace("  unable to identify the mouse\n");
    return false;
  }
  const MouseIdentity& owner = record_.owner;
  // A backup of this run came from the mouse the dialog followed into its bootloader and
  // back; one from an earlier run must name this very unit.
  if (now.model != owner.model || (loaded_ && now.unitId != owner.unitId)) {
    AppTrace("  the backup belongs to another mouse (model 0x%x, unit 0x%08x)\n", owner.model,
             owner.unitId);
    return false;
  }
  if (profileMemory && now.layout != owner.layout) {
    AppTrace("  the backup's profile memory (0x%08x) does not fit this mouse's (0x%08x)\n",
             owner.layout, now.layout);
    return false;
  }
  return true;
}

bool DevioProfileBackup::RestoreLighting() {
  auto mouse = Mouse();
  if (!mouse || mouse->pid() == platform::usb_ids::kMouseBootloaderPid) return false;
  if (!HoldsBackup() || !BelongsTo(*mouse, false)) return false;
  auto led = LedFeature(*mouse);
  if (!led) return false;
  return ForEachSavedLed(*led, record_, [&](int index, uint32_t& value) {
    // 0 is what an LED that was never read holds: nothing to write back.
    return value == 0 || led->SetNvConfig(index, static_cast<int>(value));
  });
}

bool DevioProfileBackup::RestoreProfiles() {
  auto mouse = Mouse();
  if (!mouse || !HoldsBackup()) return false;
  auto f8100 = ProfilesFeature(*mouse);
  if (!f8100) return false;
  // Only a copy read whole from the mouse (in this run, or kept whole in the registry).
  if (sectorsRead_ != static_cast<int>(kProfileSectors) && !loaded_) return false;
  if (!BelongsTo(*mouse, true)) return false;
  for (size_t sector = 0; sector < kProfileSectors; ++sector) {
    const auto from = record_.profileData.begin() + static_cast<long>(sector * kProfileSectorSize);
    const std::vector<devio::Byte> bytes(from, from + kProfileSectorSize);
    if (!WriteSectorChecked(*f8100, static_cast<uint16_t>(sector), bytes)) return false;
  }
  f8100->SetActiveProfile(static_cast<devio::ProfileId>(record_.profileId));
  f8100->SetActiveProfileResolution(static_cast<devio::Byte>(record_.resolutionIndex));
  return true;
}

bool DevioProfileBackup::RestoreHeld() {
  // Both, whatever the first did: each writes what it can.
  const bool lighting = RestoreLighting();
  const bool profiles = RestoreProfiles();
  if (lighting && profiles) {
    if (!profile_backup_store::Erase()) AppTrace("  unable to remove the restored backup\n");
  } else if (profile_backup_store::Stored()) {
    AppTrace("  the profile backup is kept for the next run\n");
  }
  return profiles;
}

void DevioProfileBackup::TakeAndStore() {
  // A backup an earlier run could not write back holds the user's settings; the mouse
  // may hold factory settings now. It goes back first, and while it cannot it is kept
  // as this run's backup instead of a fresh copy.
  if (!ownPending_ && profile_backup_store::Stored()) {
    RestoreLeftOver();
    if (profile_backup_store::Stored()) {
      auto mouse = Mouse();
      Discard();
      if (mouse && Load() && BelongsTo(*mouse, true)) {
        ownPending_ = true;
        return;
      }
      AppTrace("  the saved profile backup is another mouse's\n");
    }
  }
  Discard();
  if (ReadLighting() && BackupFeature8100()) {
    Save();
    ownPending_ = true;
  } else {
    Discard();
  }
}

bool DevioProfileBackup::RestoreAndDiscard() {
  Load();
  const bool profiles = HoldsBackup() && RestoreHeld();
  ownPending_ = false;
  Discard();
  return profiles;
}

void DevioProfileBackup::RestoreLeftOver() {
  if (ownPending_ || HoldsBackup() || !profile_backup_store::Stored()) return;
  AppTrace("CArvexDFUDlg::RestoreLeftOverBackup\n");
  if (Load()) RestoreHeld();
  Discard();
}

}  // namespace app
