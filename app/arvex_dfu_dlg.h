// The update dialog: its bookkeeping, the numbered state machine, the timers and the
// close rules. Toolkit-free: it draws through IDialogWindow and hears messages and timers
// through IDialogHandler, all on one thread. The drivers report to it through their
// events interfaces; nothing else of it is theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/companion.h"
#include "app/dialog_state.h"
#include "app/dialog_window.h"
#include "app/failure_simulation.h"
#include "app/firmware_images.h"
#include "app/mouse_driver.h"
#include "app/options.h"
#include "app/profile_backup.h"
#include "app/receiver_driver.h"

namespace app {

struct DialogDrivers {
  IMouseDriver* mouse = nullptr;
  IProfileBackup* backup = nullptr;
  ICompanion* companion = nullptr;
  IReceiverDriver* receiver = nullptr;
};

// The final-error path is taken at most once per process.
bool FinalErrorShown();
void ResetFinalErrorShownForTesting();

inline constexpr int kMaxMouseRetries = 5;
inline constexpr int kMaxReceiverAttempts = 5;
// The pairing lock is opened at most this often in a row (30 seconds each) before the
// dialog stops and asks the user to press Start for another round.
inline constexpr int kMaxPairingLockOpenings = 3;
inline constexpr int kExitCountdownTicks = 10;
// Mouse firmware thresholds, (minor << 16) + build.
inline constexpr uint32_t kMouseRepairBelow = 0x00020014;
inline constexpr uint32_t kMouseCurrentFrom = 0x00030015;
// Receiver firmware thresholds, (release << 16) + build.
inline constexpr uint32_t kReceiverRepairBelow = 0x00010021;
inline constexpr uint32_t kReceiverCurrentAbove = 0x00020021;
// The profile restore's step of the progress bar.
inline constexpr int kProfileRestoreStep = 256;

class CArvexDFUDlg : public IDialogHandler, private IMouseEvents, private IReceiverEvents {
 public:
  // Copies the option flags, lets the mouse driver configure the device library, opens
  // the trace log (when the log option is on) and seeds the failure aids' random numbers.
  CArvexDFUDlg(IDialogWindow& window, DialogDrivers drivers, const Options& opts = options(),
               ResourceFinder finder = {});
  // Detaches the drivers first: the device library and the engine outlive the dialog.
  ~CArvexDFUDlg() override;
  CArvexDFUDlg(const CArvexDFUDlg&) = delete;
  CArvexDFUDlg& operator=(const CArvexDFUDlg&) = delete;

  // The frontend calls this once its window exists (icons and fonts are its own business).
  void OnInitDialog();

  // IDialogHandler
  void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void OnTimer(uint32_t id) override;

  void OnStartClicked();
  // The close rules: refused while a mouse is attached and an update runs, and while the
  // receiver's update job runs. True when the dialog ended.
  bool OnOK();
  bool OnCancel();
  bool CloseAllowed() const;

  // ---- Read-only views, for the frontends and tests ----
  DialogState state() const { return m_state; }
  // Called after every state switch, with the old and the new state.
  using StateObserver = std::function<void(DialogState from, DialogState to)>;
  void SetStateObserver(StateObserver observer) { stateObserver_ = std::move(observer); }

  const FirmwareImages& images() const { return images_; }
  const FailureSimulation& failureSimulation() const { return failures_; }
  bool mouseChecked() const { return m_mouseChecked; }
  bool mouseUpToDate() const { return m_mouseUpToDate; }
  // The mouse's firmware version as last judged, (minor << 16) + build; 0 before.
  uint32_t mouseVersion() const { return m_mouseVersion; }
  bool receiverChecked() const { return m_receiverChecked; }
  bool receiverUpToDate() const { return m_receiverUpToDate; }
  bool forceRepairing() const { return m_forceRepairing; }
  bool updatesDone() const { return m_updatesDone; }
  bool bootloaderSeen() const { return m_bootloaderSeen; }
  bool awaitRepair() const { return m_awaitRepair; }
  int mouseRetries() const { return m_mouseRetries; }
  int receiverAttempts() const { return m_receiverAttempts; }
  bool receiverFailureSimulated() const { return m_receiverFailSimulated; }
  int lockOpenings() const { return m_lockOpenings; }
  // Start was pressed: from now on the run is an update, not a look for the devices.
  bool updateStarted() const { return m_updateStarted; }
  // The lock was opened as often as it is and the mouse did not pair: the firmware is
  // done, the pairing is not. Cleared when Start opens the lock again.
  bool pairingGaveUp() const { return m_pairingGaveUp; }
  // A device other than the mouse was announced as paired to the receiver.
  bool foreignDevicePaired() const { return m_foreignDevicePaired; }

  EngineHandle receiver() const { return m_receiver; }
  EngineHandle pairedMouse() const { return m_pairedMouse; }

  // Tests: fixes the failure aids' random numbers.
  void SetRandomForTesting(FailureSimulation::Random random) { failures_.SetRandom(random); }

 private:
  void SwitchToState(DialogState n);
  void PostState(DialogState n);
  void FinalError();
  void SetInstructions(int textId);
  void ConnectScreen();

  // Mouse side (arvex_dfu_dlg_mouse.cpp).
  void postRunLoopSignal() override;
  bool acceptsMouse() const override;
  void onMouseJudged(uint32_t version, bool current) override;
  void onVeskBootLoaderAttached() override;
  void onVeskDetached() override;
  void onVeskBootLoaderDetached() override;
  void onBootloaderEntryFailed() override;
  void onNextBlockRequested(uint32_t packetNumber) override;
  void onImageComplete() override;
  void onDfuError() override;
  void EnterBootloader();
  void RetryBootloaderEntry();
  void MouseRestartOverdue();
  void StartSlot(ImageSlot slot);
  bool SendNextPacket(uint32_t n);
  void RetryDfu();
  // Image offsets and current slot back to 0; the packet timers killed.
  void ResetTransfer();

  // Receiver side (arvex_dfu_dlg_receiver.cpp).
  void postReceiverSideArrival(EngineHandle handle) override;
  void postReceiverSideRemoval(EngineHandle handle) override;
  void postPairingLockClosed(EngineHandle receiver) override;
  void postReceiverUpdateProgress() override;
  void postReceiverUpdateRunning() override;
  void postReceiverUpdateFailed() override;
  void postReceiverUpdateDone() override;
  void OnReceiverArrival(EngineHandle h);
  void OnReceiverRemoval(EngineHandle h);
  void OnPairingLockClosed(EngineHandle h);
  // The lock's time is over and its closing was not reported.
  void PairingLockOverdue();
  // Arrivals ignored because another receiver was held: kept until that one leaves.
  void HoldBack(EngineHandle h);
  bool HeldBack(EngineHandle h) const;
  void TakeUpRestartedReceiver();
  bool TakeUpHeldBack();
  void JudgeReceiver();
  void ReceiverProgress();
  void StartReceiverUpdate();
  // State 16: the engine's job ended in success.
  void ReceiverJobDone();

  bool EndWith(int result);

  IDialogWindow& window_;
  DialogDrivers drivers_;
  Options options_;
  FirmwareImages images_;
  FailureSimulation failures_;
  StateObserver stateObserver_;

  // The bookkeeping.
  DialogState m_state = DialogState::Check;
  EngineHandle m_receiver = 0;
  EngineHandle m_pairedMouse = 0;
  bool m_mouseChecked = false;
  bool m_mouseUpToDate = false;
  bool m_receiverChecked = false;
  bool m_receiverUpToDate = false;
  bool m_force = false;
  bool m_skipMouse = false;
  bool m_skipDongle = false;
  bool m_forceRepairing = false;
  bool m_updatesDone = false;
  bool m_bootloaderSeen = false;
  bool m_awaitRepair = false;
  bool m_secondImageDone = false;
  int m_mouseRetries = 0;
  int m_receiverAttempts = 0;
  int m_lockOpenings = 0;           // pairing lock openings since Start
  EngineHandle m_lockReceiver = 0;  // whose pairing lock the dialog opened last
  bool m_mouseUnpaired = false;     // unpaired at Start; the lock has not been opened since
  bool m_updateStarted = false;
  uint32_t m_mouseVersion = 0;
  bool m_pairingGaveUp = false;
  bool m_foreignDevicePaired = false;
  // /FAILDONGLE= struck during the running job: it counts as failed when it ends.
  bool m_receiverFailSimulated = false;
  // The last job counted as failed though it ran to its end: the receiver still needs the
  // update, whatever firmware it reports.
  bool m_receiverRedo = false;
  std::vector<EngineHandle> m_heldBack;
  int m_countdown = kExitCountdownTicks;
};

}  // namespace app
