#include "app/stand_in_receiver.h"

#include "app/app_trace.h"

namespace app {

void StandInReceiverDriver::Start(IReceiverEvents& events) {
  events_ = &events;
  Announce();
}

void StandInReceiverDriver::Announce() {
  receiver_ = nextHandle_++;
  pairedMouse_ = nextHandle_++;
  events_->postReceiverSideArrival(receiver_);
  events_->postReceiverSideArrival(pairedMouse_);
}

std::optional<ReceiverSideDevice> StandInReceiverDriver::Describe(EngineHandle handle) {
  ReceiverSideDevice d;
  if (handle == receiver_) {
    d.kind = ReceiverSideDevice::Kind::Receiver;
    return d;
  }
  if (handle == pairedMouse_) {
    d.parent = receiver_;
    d.namedAsMouse = true;
    return d;
  }
  return std::nullopt;
}

std::optional<ReceiverFirmware> StandInReceiverDriver::ReadFirmware(EngineHandle handle) {
  if (handle != receiver_ && handle != kDefaultRecordHandle) return std::nullopt;
  // The dialog judges the restarted receiver: the update job is over.
  updateRunning_ = false;
  return kFirmware;
}

// The mouse is still paired: the lock closes at once.
void StandInReceiverDriver::OpenPairingLock(EngineHandle receiver) {
  if (events_ != nullptr) events_->postPairingLockClosed(receiver);
}

// The stand-in's mouse stays paired: pairing it again would need somebody at the mouse.
void StandInReceiverDriver::DisconnectDevice(EngineHandle) {}

void StandInReceiverDriver::ForceUpdate(EngineHandle receiver, const std::string&) {
  if (events_ == nullptr) return;
  if (updateRunning_) {
    // As the engine refuses a start while its job runs: that job reports its own end.
    AppTrace("stand-in receiver: an update runs already\n");
    return;
  }
  if (receiver != receiver_) {
    AppTrace("stand-in receiver: no receiver 0x%08x\n", receiver);
    events_->postReceiverUpdateFailed();
    return;
  }
  ++updatesStarted_;
  updateRunning_ = true;
  AppTrace("stand-in receiver: update started\n");
  // The engine's course of a successful update: the job runs, reports its progress and
  // its end, and the receiver restarts, leaving and coming back with its paired mouse.
  events_->postReceiverUpdateRunning();
  for (int i = 0; i < kProgressSteps; ++i) events_->postReceiverUpdateProgress();
  events_->postReceiverUpdateDone();
  events_->postReceiverSideRemoval(receiver_);
  events_->postReceiverSideRemoval(pairedMouse_);
  Announce();
}

}  // namespace app
