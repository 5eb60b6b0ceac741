// The update dialog: its bookkeeping, the numbered state machine, the timers and the
// close rules. Toolkit-free: it draws through IDialogWindow and hears messages and timers
// through IDialogHandler, all on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "app/companion.h"
#include "app/dialog_window.h"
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
inline constexpr int kExitCountdownTicks = 10;
// Mouse firmware thresholds, (minor << 16) + build.
inline constexpr uint32_t kMouseRepairBelow = 0x00020014;
inline constexpr uint32_t kMouseCurrentFrom = 0x00030015;
// Receiver firmware thresholds, (release << 16) + build.
inline constexpr uint32_t kReceiverRepairBelow = 0x00010021;
inline constexpr uint32_t kReceiverCurrentAbove = 0x00020021;

class CArvexDFUDlg : public IDialogHandler {
 public:
  // Copies the option flags, lets the mouse driver configure the device library, opens
  // the trace log (when the log option is on) and seeds the failure aids' random numbers.
  CArvexDFUDlg(IDialogWindow& window, DialogDrivers drivers, const Options& opts = options(),
               ResourceFinder finder = {});
  ~CArvexDFUDlg() override;
  CArvexDFUDlg(const CArvexDFUDlg&) = delete;
  CArvexDFUDlg& operator=(const CArvexDFUDlg&) = delete;

  // The frontend calls this once its window exists (icons and fonts are its own business).
  void OnInitDialog();

  // IDialogHandler
  void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void OnTimer(uint32_t id) override;

  void OnStartClicked();
  // The close rules: refused while a mouse is attached and an update runs. True when the
  // dialog ended.
  bool OnOK();
  bool OnCancel();
  bool CloseAllowed() const;

  void SwitchToState(int n);
  void PostState(int n);
  void FinalError();
  void SetInstructions(int textId);

  // Mouse events, reported by the mouse driver.
  // A normal-mode mouse whose firmware version (minor << 16) + build was read; `current`
  // when the version and the type-6 entity's build say it needs no update.
  void OnVeskJudged(uint32_t version, bool current);
  void OnVeskBootLoaderAttached();
  void OnVeskDetached();
  void OnVeskBootLoaderDetached();
  // DFU status 2: the container being sent is complete.
  void OnImageComplete();
  void RetryDfu();
  // The mouse refused the request to enter its bootloader, or the request was lost: a
  // failed attempt like a failed transfer, so that the retry limit applies.
  void OnBootloaderEntryFailed();
  // Image offsets and current slot back to 0; the packet timers killed.
  void ResetTransfer();

  IDialogWindow& window() { return window_; }
  FirmwareImages& images() { return images_; }
  const Options& launchOptions() const { return options_; }

  // The bookkeeping, under the names the drivers use.
  int m_state = 0;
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
  bool m_failSimulated = false;
  int m_mouseRetries = 0;
  int m_receiverAttempts = 0;
  int m_countdown = kExitCountdownTicks;
  int m_mouseFailuresLeft = 0;     // "/FAILMOUSE=" failures still to simulate
  int m_receiverFailuresLeft = 0;  // "/FAILDONGLE=" failures still to simulate
  uint32_t m_mouseFailAt = 0;
  int m_receiverFailAt = 0;

 private:
  void ConnectScreen();
  void StartSlot(ImageSlot slot);
  void OnReceiverArrival(EngineHandle h);
  void OnReceiverRemoval(EngineHandle h);
  void JudgeReceiver();
  bool EndWith(int result);

  IDialogWindow& window_;
  DialogDrivers drivers_;
  Options options_;
  FirmwareImages images_;
};

}  // namespace app
