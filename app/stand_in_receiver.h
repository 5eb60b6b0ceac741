// The receiver side while the receiver engine is not in the tool: a current receiver with
// the mouse paired to it, announced through the receiver events as the engine's callback
// would announce them. Its update runs as the engine's would report one, so that every
// path ends in a state. Used by --simulate and by tests. Everything runs on the dialog's
// thread: there is no engine thread.
#pragma once

#include <string>

#include "app/receiver_driver.h"

namespace app {

class StandInReceiverDriver : public IReceiverDriver {
 public:
  // Above the dialog's "current" threshold: nothing to update on the receiver unless
  // forced.
  static constexpr ReceiverFirmware kFirmware{0x0003, 0x0021};
  // Progress events of one update, as the engine reports them (one per hundredth).
  static constexpr int kProgressSteps = 100;

  void Start(IReceiverEvents& events) override;
  void Detach() override { events_ = nullptr; }
  std::optional<ReceiverSideDevice> Describe(EngineHandle handle) override;
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) override;
  void OpenPairingLock(EngineHandle receiver) override;
  void DisconnectDevice(EngineHandle device) override;
  void ForceUpdate(EngineHandle receiver, const std::string& hexPath) override;

  EngineHandle receiver() const { return receiver_; }
  EngineHandle pairedMouse() const { return pairedMouse_; }
  int updatesStarted() const { return updatesStarted_; }

 private:
  void Announce();

  IReceiverEvents* events_ = nullptr;
  // Like the engine, a restarted receiver (and its paired mouse) comes back under new
  // handles.
  EngineHandle nextHandle_ = 0x00010001;
  EngineHandle receiver_ = 0;
  EngineHandle pairedMouse_ = 0;
  // An update job runs from its start until the dialog has judged the restarted receiver.
  bool updateRunning_ = false;
  int updatesStarted_ = 0;
};

}  // namespace app
