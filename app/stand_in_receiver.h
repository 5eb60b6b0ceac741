// The receiver side while the receiver engine is not in the tool: a current receiver with
// the mouse paired to it, announced through the window as the engine's callback would
// (WM_USER+3 arrivals). Used by --simulate and by tests.
#pragma once

#include <string>

#include "app/receiver_driver.h"

namespace app {

class StandInReceiverDriver : public IReceiverDriver {
 public:
  static constexpr EngineHandle kReceiver = 0x00010001;
  static constexpr EngineHandle kPairedMouse = 0x00010002;
  // Above the dialog's "current" threshold: nothing to update on the receiver.
  static constexpr ReceiverFirmware kFirmware{0x0003, 0x0021};

  void Attach(CArvexDFUDlg&) override {}
  void Start(IDialogWindow& window) override;
  std::optional<ReceiverSideDevice> Describe(EngineHandle handle) override;
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) override;
  void OpenPairingLock(EngineHandle receiver) override;
  void DisconnectDevice(EngineHandle device) override;
  void ForceUpdate(EngineHandle receiver, const std::string& hexPath) override;

  int forceUpdates() const { return forceUpdates_; }

 private:
  IDialogWindow* window_ = nullptr;
  int forceUpdates_ = 0;
};

}  // namespace app
