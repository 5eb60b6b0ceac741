// Drivers that record what the dialog asks of them and do what the real ones would do to
// the window (the mouse driver arms the packet timer for every block it sends).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"

namespace app_test {

struct FakeMouse : app::IMouseDriver {
  app::CArvexDFUDlg* dialog = nullptr;
  bool mouse = false;
  bool packetsSucceed = true;
  int enterBootloader = 0, dfuRestarts = 0, packetsSent = 0, configured = 0, connected = 0;
  void Attach(app::CArvexDFUDlg& d) override { dialog = &d; }
  void ConfigureLibrary() override { ++configured; }
  void Connect() override { ++connected; }
  void ReplayKnownDevices() override {}
  void RunLoopDelivery() override {}
  bool HasMouse() const override { return mouse; }
  void ReleaseMouse() override { mouse = false; }
  void EnterBootloader() override { ++enterBootloader; }
  bool AcquireDfu() override { return mouse; }
  bool SendNextPacket(uint32_t) override {
    ++packetsSent;
    if (!packetsSucceed) {
      dialog->window().SetTimer(app::kTimerDfuRetry, app::kDfuRetryDelayMs);
      return false;
    }
    dialog->images().AcknowledgePacket();
    dialog->window().SetTimer(app::kTimerPacket, app::kPacketTimeoutMs);
    return true;
  }
  void SendDfuRestart(uint8_t) override { ++dfuRestarts; }
  void ChooseFailurePoint() override {}
};

struct FakeBackup : app::IProfileBackup {
  int taken = 0, restored = 0;
  void Attach(app::CArvexDFUDlg&) override {}
  void TakeAndStore() override { ++taken; }
  void RestoreAndDiscard() override { ++restored; }
};

struct FakeCompanion : app::ICompanion {
  int stopped = 0, restarted = 0;
  bool restartFlag = false;
  void Attach(app::CArvexDFUDlg&) override {}
  void Stop() override { ++stopped; }
  void SetRestart(bool r) override { restartFlag = r; }
  void RestartAndDeleteKey() override { ++restarted; }
};

struct FakeReceiver : app::IReceiverDriver {
  std::map<app::EngineHandle, app::ReceiverSideDevice> devices;
  std::map<app::EngineHandle, app::ReceiverFirmware> firmware;
  std::vector<app::EngineHandle> lockOpened, disconnected;
  std::vector<std::string> updates;
  int started = 0;
  void Attach(app::CArvexDFUDlg&) override {}
  void Start(app::IDialogWindow&) override { ++started; }
  std::optional<app::ReceiverSideDevice> Describe(app::EngineHandle h) override {
    auto it = devices.find(h);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::optional<app::ReceiverFirmware> ReadFirmware(app::EngineHandle h) override {
    auto it = firmware.find(h);
    if (it == firmware.end()) return std::nullopt;
    return it->second;
  }
  void OpenPairingLock(app::EngineHandle h) override { lockOpened.push_back(h); }
  void DisconnectDevice(app::EngineHandle h) override { disconnected.push_back(h); }
  void ForceUpdate(app::EngineHandle, const std::string& path) override { updates.push_back(path); }

  void AddReceiver(app::EngineHandle h, app::ReceiverFirmware fw,
                   app::ReceiverSideDevice::Kind kind = app::ReceiverSideDevice::Kind::Receiver) {
    devices[h] = {kind, 0, false};
    firmware[h] = fw;
  }
  void AddPairedMouse(app::EngineHandle h, app::EngineHandle parent) {
    devices[h] = {app::ReceiverSideDevice::Kind::Other, parent, true};
  }
};

}  // namespace app_test
