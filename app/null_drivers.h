// Drivers that do nothing: the tool runs with them until the real ones are connected.
// With them the dialog finds no device and asks the user to connect both.
#pragma once

#include "app/companion.h"
#include "app/mouse_driver.h"
#include "app/profile_backup.h"
#include "app/receiver_driver.h"

namespace app {

class NullMouseDriver : public IMouseDriver {
 public:
  void Attach(CArvexDFUDlg&) override {}
  void ConfigureLibrary() override {}
  void Connect() override {}
  void ReplayKnownDevices() override {}
  void RunLoopDelivery() override {}
  bool HasMouse() const override { return false; }
  void ReleaseMouse() override {}
  void EnterBootloader() override {}
  bool AcquireDfu() override { return false; }
  bool SendNextPacket(uint32_t) override { return false; }
  void SendDfuRestart(uint8_t) override {}
  void ChooseFailurePoint() override {}
};

class NullProfileBackup : public IProfileBackup {
 public:
  void Attach(CArvexDFUDlg&) override {}
  void TakeAndStore() override {}
  void RestoreAndDiscard() override {}
};

class NullCompanion : public ICompanion {
 public:
  void Attach(CArvexDFUDlg&) override {}
  void Stop() override {}
  void SetRestart(bool) override {}
  void RestartAndDeleteKey() override {}
};

class NullReceiverDriver : public IReceiverDriver {
 public:
  void Attach(CArvexDFUDlg&) override {}
  void Start(IDialogWindow&) override {}
  std::optional<ReceiverSideDevice> Describe(EngineHandle) override { return std::nullopt; }
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle) override { return std::nullopt; }
  void OpenPairingLock(EngineHandle) override {}
  void DisconnectDevice(EngineHandle) override {}
  void ForceUpdate(EngineHandle, const std::string&) override {}
};

}  // namespace app
