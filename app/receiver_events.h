// What the receiver driver reports to the dialog: the receiver side of the update as the
// receiver update engine's callback sees it.
#pragma once

#include <cstdint>

namespace app {

using EngineHandle = uint32_t;

// Every call is safe from any thread (the engine calls back on its own threads, and for
// some removals on the dialog's thread): each only posts a message to the dialog's thread,
// so the dialog handles them later and in the order they were made. A driver calls them
// only between Start and Detach (see IReceiverDriver).
class IReceiverEvents {
 public:
  virtual ~IReceiverEvents() = default;

  // WM_USER+3: a device of the receiver side (the receiver in either mode, or a device
  // paired to it) arrived (18) or left (19), or the receiver's pairing lock closed (20).
  virtual void postReceiverSideArrival(EngineHandle handle) = 0;
  virtual void postReceiverSideRemoval(EngineHandle handle) = 0;
  virtual void postPairingLockClosed(EngineHandle receiver) = 0;

  // WM_USER+2 with the state the engine's update status leads to.
  // One progress step of the receiver update (state 11).
  virtual void postReceiverUpdateProgress() = 0;
  // The update job runs; the receiver's removal is now expected (state 13).
  virtual void postReceiverUpdateRunning() = 0;
  // The update failed: the dialog judges again and offers Start (state 0).
  virtual void postReceiverUpdateFailed() = 0;
  // The update succeeded; the receiver's restart drives what follows (state 16).
  virtual void postReceiverUpdateDone() = 0;
};

}  // namespace app
