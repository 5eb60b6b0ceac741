// The update dialog's states. The numbers are part of the system: the trace writes them
// ("SwitchToState() called from %d to %d"), and WM_USER+2 carries them as its wParam.
#pragma once

#include <cstdint>
#include <ostream>

namespace app {

enum class DialogState : int {
  Check = 0,                  // judge what is known: offer Start, finish, or ask to connect
  Connect = 1,                // the connect screen
  EnterBootloader = 2,        // profile backup, then ask the mouse into its bootloader
  Ready = 3,                  // Start is offered
  SendFirstImage = 4,         // the whole mouse transfer (re)starts with image slot 1
  SendSecondImage = 5,        // image slot 2
  AwaitMouseRestart = 6,      // both images sent; the mouse restarts in normal mode
  RestoreProfiles = 7,        // the mouse is back: restore its backup; then the receiver
  EnsurePaired = 8,           // everything is current: make sure the mouse is paired
  JudgeReceiver = 9,          // read and judge the receiver's firmware
  ReceiverInBootloader = 10,  // a receiver found in its bootloader always needs the update
  ReceiverProgress = 11,      // one progress event of the receiver update
  StartReceiverUpdate = 12,   // count the attempt and start (or restart) the receiver update
  ReceiverUpdating = 13,      // the engine runs the update; the receiver will leave
  Failed = 14,                // the failure screen; the exit countdown runs
  UpToDate = 15,              // "Your device is up to date."
  ReceiverUpdated = 16,       // the receiver update succeeded; its restart drives what follows
  Start = 17,                 // Start was pressed: unpair if needed, then mouse or receiver
};

constexpr int Number(DialogState state) {
  return static_cast<int>(state);
}

// Any number is accepted: a number without a state only gets stored.
constexpr DialogState StateFromNumber(uintptr_t number) {
  return static_cast<DialogState>(static_cast<int>(number));
}

constexpr const char* StateName(DialogState state) {
  switch (state) {
    case DialogState::Check:
      return "Check";
    case DialogState::Connect:
      return "Connect";
    case DialogState::EnterBootloader:
      return "EnterBootloader";
    case DialogState::Ready:
      return "Ready";
    case DialogState::SendFirstImage:
      return "SendFirstImage";
    case DialogState::SendSecondImage:
      return "SendSecondImage";
    case DialogState::AwaitMouseRestart:
      return "AwaitMouseRestart";
    case DialogState::RestoreProfiles:
      return "RestoreProfiles";
    case DialogState::EnsurePaired:
      return "EnsurePaired";
    case DialogState::JudgeReceiver:
      return "JudgeReceiver";
    case DialogState::ReceiverInBootloader:
      return "ReceiverInBootloader";
    case DialogState::ReceiverProgress:
      return "ReceiverProgress";
    case DialogState::StartReceiverUpdate:
      return "StartReceiverUpdate";
    case DialogState::ReceiverUpdating:
      return "ReceiverUpdating";
    case DialogState::Failed:
      return "Failed";
    case DialogState::UpToDate:
      return "UpToDate";
    case DialogState::ReceiverUpdated:
      return "ReceiverUpdated";
    case DialogState::Start:
      return "Start";
  }
  return "unnamed";
}

// "3 (Ready)": test failures and diagnostics show both.
inline std::ostream& operator<<(std::ostream& out, DialogState state) {
  return out << Number(state) << " (" << StateName(state) << ")";
}

}  // namespace app
