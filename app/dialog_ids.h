// Numbers the dialog shares with its frontends: controls, texts, messages and timers.
#pragma once

#include <cstdint>

namespace app {

// Controls of dialog template 102.
enum ControlId : int {
  kIdcProgress = 1000,
  kIdcIntro = 1001,
  kIdcReleaseNotes = 1002,
  kIdcReleaseLabel = 1003,
  kIdcInstructions = 1004,
  kIdcClose = 1005,
  kIdcNote = 1006,
  kIdcPicture = 1007,
  kIdcCountdown = 1008,
  kIdcStart = 1009,
};

// String ids.
enum TextId : int {
  kTextCaption = 1024,
  kTextIntro = 1025,
  kTextReleaseLabel = 1026,
  kTextPreparingMouse = 1029,
  kTextNote = 1030,
  kTextUpdatingMouse = 1031,
  kTextSuccess = 1032,
  kTextClose = 1033,
  kTextSupport = 1034,
  kTextConnect = 1035,
  kTextUpToDate = 1036,
  kTextReleaseNotesShort = 1037,
  kTextReleaseNotes = 1038,
  kTextFailure = 1039,
  kTextStart = 1040,
  kTextPreparingReceiver = 1041,
  kTextUpdatingReceiver = 1043,
  kTextChecking = 1044,
  kTextRepair = 1045,
  kTextReady = 1046,
  // The mouse did not pair while the pairing lock was open, and the lock is not opened
  // again by itself: Start opens it again.
  kTextRepairFailed = 1047,
};

// Icon resources.
inline constexpr int kIconWindow = 128;
inline constexpr int kIconProduct = 130;

// Private window messages (WM_USER + n).
inline constexpr uint32_t kWmUser = 0x400;
inline constexpr uint32_t kMsgRunLoop = kWmUser + 1;       // device library run-loop signal
inline constexpr uint32_t kMsgSwitchState = kWmUser + 2;   // wParam: next state
inline constexpr uint32_t kMsgReceiverSide = kWmUser + 3;  // wParam: 18/19/20, lParam: handle
inline constexpr uintptr_t kReceiverArrival = 18;
inline constexpr uintptr_t kReceiverRemoval = 19;
inline constexpr uintptr_t kReceiverLockClosed = 20;

// Timers: id and period in milliseconds.
inline constexpr uint32_t kTimerExitCountdown = 0xABADBABE;
inline constexpr uint32_t kTimerDfuRetry = 0xABBABABE;
inline constexpr uint32_t kTimerPacket = 0xDEADBEEF;
inline constexpr uint32_t kTimerPairedMouse = 0xBABACDCD;
inline constexpr uint32_t kTimerBootloaderReturn = 0xBDBDDBDB;
inline constexpr uint32_t kTimerReceiverReturn = 0xCACAACAC;
// Asks the mouse into its bootloader again after a failed request, if it still waits.
inline constexpr uint32_t kTimerBootloaderEntryRetry = 0xBDBDBDBD;
// The mouse is overdue back in normal mode after the restart that ends its update.
inline constexpr uint32_t kTimerMouseRestart = 0xBDBDCECE;
// The pairing lock the dialog opened has not been reported closed by the end of its time.
inline constexpr uint32_t kTimerPairingLockOverdue = 0xCDCDBABA;

inline constexpr uint32_t kExitCountdownPeriodMs = 1000;
inline constexpr uint32_t kDfuRetryDelayMs = 2000;
inline constexpr uint32_t kPacketTimeoutMs = 10000;
inline constexpr uint32_t kPairedMouseWaitMs = 5000;
inline constexpr uint32_t kBootloaderReturnWaitMs = 3000;
inline constexpr uint32_t kReceiverReturnWaitMs = 5000;
inline constexpr uint32_t kBootloaderEntryRetryDelayMs = 2000;
inline constexpr uint32_t kMouseRestartWaitMs = 10000;
// The engine opens the pairing lock for 30 seconds. A receiver's notification of its closing
// can be lost; once the lock's time and this margin have passed without one, the lock is
// taken as closed.
inline constexpr uint32_t kPairingLockOpenMs = 30000;
inline constexpr uint32_t kPairingLockCloseMarginMs = 5000;

// Dialog results.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

}  // namespace app
