/*
 * Places the reporting wrappers between the dialog and the real drivers. Each call passes to the
 * inner driver and each event passes back to the dialog, with the steps worth recording told to
 * the RunReport on the way. Attach and Start register the wrapper as the inner driver's event
 * sink. The pointer to the dialog's sink is cleared only after the inner Detach returns.
 */
#include "app/reporting_drivers.h"

#include <algorithm>

#include "app/profile_backup_store.h"

namespace app {

// ---- Mouse ----

void ReportingMouseDriver::Attach(IMouseEvents& events) {
  // Set before the inner Attach, so an event the real driver reports while attaching already finds
  // the dialog.
  events_ = &events;
  inner_.Attach(*this);
}

void ReportingMouseDriver::Detach() {
  inner_.Detach();  // no call of the real driver runs once this returns
  events_ = nullptr;
}

bool ReportingMouseDriver::SendStartBlock(std::span<const uint8_t> block) {
  const bool ok = inner_.SendStartBlock(block);
  // Blocks count from 1, the start block first.
  report_.BlockSent(1, true);
  // The inner driver's last DFU status is recorded only when the start block was refused.
  if (!ok) report_.StartBlockFailed(inner_.lastDfuStatus());
  return ok;
}

bool ReportingMouseDriver::SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) {
  const bool ok = inner_.SendBlock(packetNumber, block);
  // Data packets are counted after the start block, block 1, so packet 5 is reported as block 7.
  report_.BlockSent(packetNumber + 2, ok);
  return ok;
}

void ReportingMouseDriver::postRunLoopSignal() {
  events_->postRunLoopSignal();
}

void ReportingMouseDriver::onMouseJudged(uint32_t version, bool current) {
  // The report is told first, with the firmware text read from the inner driver, and then the
  // dialog.
  report_.MouseJudged(inner_.firmwareText(), current);
  events_->onMouseJudged(version, current);
}

void ReportingMouseDriver::onVeskBootLoaderAttached() {
  report_.MouseInBootloader();
  events_->onVeskBootLoaderAttached();
}

void ReportingMouseDriver::onBootloaderEntryFailed() {
  report_.BootloaderEntryFailed();
  events_->onBootloaderEntryFailed();
}

void ReportingMouseDriver::onDfuError() {
  report_.DfuError(inner_.lastDfuStatus());
  events_->onDfuError();
}

// ---- Backup ----

bool ReportingProfileBackup::RestoreAndDiscard() {
  const bool written = inner_.RestoreAndDiscard();
  // What is left in the registry is written back the next time the mouse is seen.
  report_.ProfilesRestored(written, profile_backup_store::Stored());
  return written;
}

// ---- Receiver ----

void ReportingReceiverDriver::Start(IReceiverEvents& events) {
  events_ = &events;
  inner_.Start(*this);
}

void ReportingReceiverDriver::Detach() {
  inner_.Detach();
  events_ = nullptr;
}

std::optional<ReceiverFirmware> ReportingReceiverDriver::ReadFirmware(EngineHandle handle) {
  auto firmware = inner_.ReadFirmware(handle);
  if (firmware) report_.ReceiverRead(*firmware);
  return firmware;
}

void ReportingReceiverDriver::postReceiverUpdateFailed() {
  report_.ReceiverUpdateFailedByEngine();
  events_->postReceiverUpdateFailed();
}

// ---- Timers ----

void ReportingHandler::OnTimer(uint32_t id) {
  // A frontend's own timer ids reach neither the report nor the dialog; without a callback they
  // are dropped.
  if (std::find(ownTimers_.begin(), ownTimers_.end(), id) != ownTimers_.end()) {
    if (onOwnTimer_) onOwnTimer_(id);
    return;
  }
  // The report records the timer before the dialog acts on it, so its record precedes whatever the
  // dialog then does.
  report_.TimerFired(id);
  dialog_.OnTimer(id);
}

}  // namespace app
