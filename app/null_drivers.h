// Drivers that do nothing: with them the dialog finds no device and asks the user to
// connect both. The tool's spine runs with them when no real driver is given.
#pragma once

#include "app/companion.h"
#include "app/mouse_driver.h"
#include "app/profile_backup.h"
#include "app/receiver_driver.h"

namespace app {

class NullMouseDriver : public IMouseDriver {
 public:
  void Attach(IMouseEvents&) override {}
  void Detach() override {}
  void ConfigureLibrary() override {}
  void Connect() override {}
  void ReplayKnownDevices() override {}
  void RunLoopDelivery() override {}
  bool HasMouse() const override { return false; }
  void ReleaseMouse() override {}
  void EnterBootloader() override {}
  DfuAccess AcquireDfu() override { return DfuAccess::Absent; }
  bool HasDfu() const override { return false; }
  bool SendStartBlock(std::span<const uint8_t>) override { return false; }
  bool SendBlock(uint32_t, std::span<const uint8_t>) override { return false; }
  void SendDfuRestart(uint8_t) override {}
};

class NullProfileBackup : public IProfileBackup {
 public:
  void TakeAndStore() override {}
  bool RestoreAndDiscard() override { return false; }
};

class NullCompanion : public ICompanion {
 public:
  void Stop() override {}
  void SetRestart(bool) override {}
  void RestartAndDeleteKey() override {}
};

class NullReceiverDriver : public IReceiverDriver {
 public:
  void Start(IReceiverEvents&) override {}
  void Detach() override {}
  std::optional<ReceiverSideDevice> Describe(EngineHandle) override { return std::nullopt; }
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle) override { return std::nullopt; }
  void OpenPairingLock(EngineHandle) override {}
  void DisconnectDevice(EngineHandle) override {}
  bool ForceUpdate(EngineHandle, const std::string&) override { return false; }
};

}  // namespace app
