// The mouse's on-board profiles and lighting, saved before the update and written back
// after it.
#pragma once

namespace app {

class IProfileBackup {
 public:
  virtual ~IProfileBackup() = default;
  // Discards any held backup, reads the mouse and parks the copy in the registry (or
  // discards it again when a read fails).
  virtual void TakeAndStore() = 0;
  // Loads the backup (from the registry when nothing is held), writes it to the mouse and
  // discards it. True when the profile memory was written back (the dialog then moves the
  // progress bar on by its share).
  virtual bool RestoreAndDiscard() = 0;
  // A normal-mode mouse was judged: a backup an earlier run could not write back (or
  // never came to) is written to it now, when it is that mouse's.
  virtual void RestoreLeftOver() {}
};

}  // namespace app
