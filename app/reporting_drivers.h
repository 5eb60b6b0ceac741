// Drivers that pass everything through to the real ones and tell a RunReport what went by:
// the firmware read, the blocks refused, the receiver's update ending in failure. They sit
// between the dialog and its drivers, so the report sees what the dialog sees, by the same
// route.
#pragma once

#include "app/arvex_dfu_dlg.h"
#include "app/run_report.h"

#include <functional>
#include <vector>

namespace app {

class ReportingMouseDriver : public PassThroughMouseDriver, private IMouseEvents {
 public:
  ReportingMouseDriver(IMouseDriver& inner, RunReport& report)
      : PassThroughMouseDriver(inner), report_(report) {}

  void Attach(IMouseEvents& events) override;
  void Detach() override;
  bool SendStartBlock(std::span<const uint8_t> block) override;
  bool SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) override;

 private:
  // IMouseEvents, from the real driver; passed on to the dialog.
  void postRunLoopSignal() override;
  bool acceptsMouse() const override { return events_->acceptsMouse(); }
  void onMouseJudged(uint32_t version, bool current) override;
  void onVeskBootLoaderAttached() override;
  void onVeskDetached() override { events_->onVeskDetached(); }
  void onVeskBootLoaderDetached() override { events_->onVeskBootLoaderDetached(); }
  void onBootloaderEntryFailed() override;
  void onNextBlockRequested(uint32_t n) override { events_->onNextBlockRequested(n); }
  void onImageComplete() override { events_->onImageComplete(); }
  void onDfuError() override;

  RunReport& report_;
  // Set by Attach before the real driver reports anything, cleared after it is detached.
  IMouseEvents* events_ = nullptr;
};

class ReportingReceiverDriver : public IReceiverDriver, private IReceiverEvents {
 public:
  ReportingReceiverDriver(IReceiverDriver& inner, RunReport& report)
      : inner_(inner), report_(report) {}

  void Start(IReceiverEvents& events) override;
  void Detach() override;
  std::optional<ReceiverSideDevice> Describe(EngineHandle handle) override {
    return inner_.Describe(handle);
  }
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) override;
  void OpenPairingLock(EngineHandle receiver) override { inner_.OpenPairingLock(receiver); }
  void DisconnectDevice(EngineHandle device) override { inner_.DisconnectDevice(device); }
  bool ForceUpdate(EngineHandle receiver, const std::string& hexPath) override {
    return inner_.ForceUpdate(receiver, hexPath);
  }

 private:
  // IReceiverEvents, from any thread; passed on to the dialog.
  void postReceiverSideArrival(EngineHandle h) override { events_->postReceiverSideArrival(h); }
  void postReceiverSideRemoval(EngineHandle h) override { events_->postReceiverSideRemoval(h); }
  void postPairingLockClosed(EngineHandle h) override { events_->postPairingLockClosed(h); }
  void postReceiverUpdateProgress() override { events_->postReceiverUpdateProgress(); }
  void postReceiverUpdateRunning() override { events_->postReceiverUpdateRunning(); }
  void postReceiverUpdateFailed() override;
  void postReceiverUpdateDone() override { events_->postReceiverUpdateDone(); }

  IReceiverDriver& inner_;
  RunReport& report_;
  IReceiverEvents* events_ = nullptr;
};

// The backup as it is, with the report told what became of the restore.
class ReportingProfileBackup : public IProfileBackup {
 public:
  ReportingProfileBackup(IProfileBackup& inner, RunReport& report)
      : inner_(inner), report_(report) {}
  void TakeAndStore() override { inner_.TakeAndStore(); }
  bool RestoreAndDiscard() override;
  void RestoreLeftOver() override { inner_.RestoreLeftOver(); }

 private:
  IProfileBackup& inner_;
  RunReport& report_;
};

// The dialog's handler with the report told of each of the dialog's timers before the
// dialog handles it; a frontend's own timers (`ownTimers`) go to `onOwnTimer` instead.
class ReportingHandler : public IDialogHandler {
 public:
  ReportingHandler(CArvexDFUDlg& dialog, RunReport& report, std::vector<uint32_t> ownTimers = {},
                   std::function<void(uint32_t)> onOwnTimer = {})
      : dialog_(dialog),
        report_(report),
        ownTimers_(std::move(ownTimers)),
        onOwnTimer_(std::move(onOwnTimer)) {}
  void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    dialog_.OnMessage(message, wParam, lParam);
  }
  void OnTimer(uint32_t id) override;

 private:
  CArvexDFUDlg& dialog_;
  RunReport& report_;
  std::vector<uint32_t> ownTimers_;
  std::function<void(uint32_t)> onOwnTimer_;
};

// The real drivers with the mouse, the backup and the receiver reporting to `report`; the
// companion as it is.
class ReportingDrivers {
 public:
  ReportingDrivers(DialogDrivers inner, RunReport& report)
      : inner_(inner),
        mouse_(*inner.mouse, report),
        backup_(*inner.backup, report),
        receiver_(*inner.receiver, report) {}
  DialogDrivers drivers() { return {&mouse_, &backup_, inner_.companion, &receiver_}; }

 private:
  DialogDrivers inner_;
  ReportingMouseDriver mouse_;
  ReportingProfileBackup backup_;
  ReportingReceiverDriver receiver_;
};

}  // namespace app
