#include "app/stand_in_receiver.h"

#include "app/app_trace.h"
#include "app/dialog_ids.h"
#include "app/dialog_window.h"

namespace app {

void StandInReceiverDriver::Start(IDialogWindow& window) {
  window_ = &window;
  window.PostMessage(kMsgReceiverSide, kReceiverArrival, static_cast<intptr_t>(kReceiver));
  window.PostMessage(kMsgReceiverSide, kReceiverArrival, static_cast<intptr_t>(kPairedMouse));
}

std::optional<ReceiverSideDevice> StandInReceiverDriver::Describe(EngineHandle handle) {
  ReceiverSideDevice d;
  if (handle == kReceiver) {
    d.kind = ReceiverSideDevice::Kind::Receiver;
    return d;
  }
  if (handle == kPairedMouse) {
    d.parent = kReceiver;
    d.namedAsMouse = true;
    return d;
  }
  return std::nullopt;
}

std::optional<ReceiverFirmware> StandInReceiverDriver::ReadFirmware(EngineHandle handle) {
  if (handle != kReceiver && handle != kDefaultRecordHandle) return std::nullopt;
  return kFirmware;
}

// The mouse stays paired: the lock closes at once.
void StandInReceiverDriver::OpenPairingLock(EngineHandle receiver) {
  if (window_ != nullptr) {
    window_->PostMessage(kMsgReceiverSide, kReceiverLockClosed, static_cast<intptr_t>(receiver));
  }
}

void StandInReceiverDriver::DisconnectDevice(EngineHandle) {}

// There is no receiver to flash; the run reports the update as failed rather than done.
void StandInReceiverDriver::ForceUpdate(EngineHandle, const std::string&) {
  ++forceUpdates_;
  AppTrace("stand-in receiver: no receiver engine, update not possible\n");
}

}  // namespace app
