// The mouse's on-board profiles and lighting over the device library: copied out before
// the mouse update (state 2), parked in the tool's registry key, and written back when the
// mouse returns with its new firmware (state 7).
//
// A backup is never dropped before it was written back: one whose restore fails stays in
// the registry, and the next time the same mouse is judged (in this run or a later one) it
// is written back then. A backup is only written to the mouse it was read from: same
// model and profile memory layout, and for a backup of an earlier run the same unit.
#pragma once

#include <functional>
#include <memory>

#include "app/profile_backup.h"
#include "app/profile_backup_store.h"
#include "devio/idevice.h"

namespace app {

class DevioProfileBackup : public IProfileBackup {
 public:
  // The mouse the dialog holds (null when none).
  using MouseSource = std::function<std::shared_ptr<devio::IDevice>()>;

  explicit DevioProfileBackup(MouseSource mouse);

  // IProfileBackup
  void TakeAndStore() override;
  bool RestoreAndDiscard() override;
  void RestoreLeftOver() override;

  // The steps, in the order the states call them; each traces as the dialog does.
  void Discard();
  bool ReadLighting();
  bool BackupFeature8100();
  bool Save();
  bool Load();
  bool RestoreLighting();
  bool RestoreProfiles();

  bool HoldsBackup() const { return !record_.profileData.empty(); }
  const StoredProfileBackup& record() const { return record_; }
  int sectorsRead() const { return sectorsRead_; }

 private:
  std::shared_ptr<devio::IDevice> Mouse() const;
  // Whether the held backup may be written to `mouse`; `profileMemory` also wants the
  // memory layout to match.
  bool BelongsTo(devio::IDevice& mouse, bool profileMemory);
  // Writes the held backup back; removes it from the registry when all of it was
  // written, keeps it there otherwise. True when the profile memory was written.
  bool RestoreHeld();

  MouseSource source_;
  StoredProfileBackup record_;  // profileData empty: no backup held
  int sectorsRead_ = 0;
  bool loaded_ = false;      // the held backup came from the registry
  bool ownPending_ = false;  // this run saved a backup that was not written back yet
};

// The identity of the mouse a backup belongs to, read from the mouse; false when it
// cannot be read. A mouse without on-board profiles has layout 0.
bool ReadMouseIdentity(devio::IDevice& mouse, MouseIdentity* identity);

}  // namespace app
