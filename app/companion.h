// The vendor's companion software: stopped for the mouse update, started again when the
// dialog ends.
#pragma once

namespace app {

class ICompanion {
 public:
  virtual ~ICompanion() = default;
  // Remembers where the companion lives, asks it to shut down and ends what is left.
  virtual void Stop() = 0;
  // Whether the companion is to be started again at the end.
  virtual void SetRestart(bool restart) = 0;
  // Starts the companion again when it had been running, then deletes the tool's
  // registry key.
  virtual void RestartAndDeleteKey() = 0;
};

}  // namespace app
