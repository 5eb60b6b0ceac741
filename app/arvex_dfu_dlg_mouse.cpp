// The dialog's mouse side: what the mouse driver reports, the bootloader entry, the
// transfer of the two images block by block, and its retries.
#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/strings.h"

namespace app {
namespace {

using S = DialogState;

}  // namespace

void CArvexDFUDlg::postRunLoopSignal() {
  window_.PostMessage(kMsgRunLoop, 0, 0);
}

bool CArvexDFUDlg::acceptsMouse() const {
  return m_mouseRetries < kMaxMouseRetries;
}

void CArvexDFUDlg::onMouseJudged(uint32_t version, bool current) {
  AppTrace("  current state is %d\n", Number(m_state));
  ResetTransfer();
  window_.KillTimer(kTimerBootloaderEntryRetry);
  switch (m_state) {
    case S::Check:
      drivers_.backup->RestoreLeftOver();
      m_mouseChecked = true;
      m_mouseVersion = version;
      m_mouseUpToDate = m_skipMouse || m_updatesDone || (!m_force && current);
      // The old firmware asks for a new pairing after its update; a mouse that is not
      // updated (/SKIPMOUSE) keeps its firmware and its pairing.
      if (version < kMouseRepairBelow && !m_mouseUpToDate) m_forceRepairing = true;
      SwitchToState(S::Check);
      break;
    case S::EnterBootloader:
      // Back without entering the bootloader: back up and ask again.
      SwitchToState(S::EnterBootloader);
      break;
    case S::AwaitMouseRestart:
    case S::RestoreProfiles:
      SwitchToState(S::RestoreProfiles);
      break;
    default:
      break;
  }
}

void CArvexDFUDlg::onVeskBootLoaderAttached() {
  window_.KillTimer(kTimerBootloaderReturn);
  window_.KillTimer(kTimerBootloaderEntryRetry);
  AppTrace("CArvexDFUDlg::onVeskBootLoaderAttached\n");
  if (m_state == S::Check) {
    // A mouse found in its bootloader always needs the update.
    m_mouseChecked = true;
    m_forceRepairing = true;
    m_bootloaderSeen = true;
    SwitchToState(S::Check);
  } else {
    SwitchToState(S::SendFirstImage);
  }
}

void CArvexDFUDlg::onVeskDetached() {
  if (m_awaitRepair) return;
  AppTrace("CArvexDFUDlg::onVeskDetached\n");
  drivers_.mouse->ReleaseMouse();
  ResetTransfer();
  window_.KillTimer(kTimerBootloaderEntryRetry);
  switch (m_state) {
    case S::Connect:
    case S::ReceiverProgress:
    case S::StartReceiverUpdate:
      break;
    case S::EnterBootloader:
      // Expected back in bootloader mode shortly.
      window_.SetTimer(kTimerBootloaderReturn, kBootloaderReturnWaitMs);
      break;
    default:
      // A mouse that still needs its update is needed on its cable: until it is back
      // there is nothing to start, so the dialog asks for it instead of offering Start.
      if (!m_mouseUpToDate) m_mouseChecked = false;
      SwitchToState(S::Check);
      break;
  }
}

void CArvexDFUDlg::onVeskBootLoaderDetached() {
  AppTrace("CArvexDFUDlg::onVeskBootLoaderDetached\n");
  drivers_.mouse->ReleaseMouse();
  ResetTransfer();
  switch (m_state) {
    case S::Connect:
    case S::AwaitMouseRestart:
      if (!m_secondImageDone) SwitchToState(S::Connect);
      break;
    case S::SendFirstImage:
    case S::SendSecondImage:
      SwitchToState(S::Connect);
      break;
    case S::Failed:
      break;
    default:
      SwitchToState(S::Check);
      break;
  }
}

void CArvexDFUDlg::EnterBootloader() {
  // A newer request replaces a retry still pending from an earlier one.
  window_.KillTimer(kTimerBootloaderEntryRetry);
  if (!images_.empty() && images_.totalPacketCount() != 0) drivers_.mouse->EnterBootloader();
}

void CArvexDFUDlg::onBootloaderEntryFailed() {
  AppTrace("CArvexDFUDlg::onBootloaderEntryFailed\n");
  // One failed attempt per request. The mouse may have gone into its bootloader all the
  // same (only its answer was lost): it then leaves within moments, and its return moves
  // the dialog on. So the request is repeated only after a pause, and only if the dialog
  // still waits for the same mouse (see RetryBootloaderEntry).
  if (++m_mouseRetries >= kMaxMouseRetries) {
    FinalError();
    return;
  }
  window_.SetTimer(kTimerBootloaderEntryRetry, kBootloaderEntryRetryDelayMs);
}

void CArvexDFUDlg::RetryBootloaderEntry() {
  // Every arrival and removal of a mouse kills the timer, so a mouse that is still held
  // here is the one that was asked.
  if (m_state != S::EnterBootloader || !drivers_.mouse->HasMouse()) return;
  SwitchToState(S::EnterBootloader);  // back up and ask again
}

void CArvexDFUDlg::MouseRestartOverdue() {
  if (m_state != S::AwaitMouseRestart) return;
  AppTrace("CArvexDFUDlg::MouseRestartOverdue\n");
  // Each time counts as a failed attempt, so a mouse that never comes back ends in the
  // final error rather than in a progress bar that never moves.
  if (++m_mouseRetries >= kMaxMouseRetries) {
    FinalError();
    return;
  }
  if (drivers_.mouse->HasDfu()) {
    // Still in its bootloader: the restart never reached it.
    AppTrace("  the mouse is still in its bootloader: restart again\n");
    drivers_.mouse->SendDfuRestart(0);
  } else if (drivers_.mouse->HasMouse()) {
    // Back in normal mode, but its firmware could not be read: read it again.
    AppTrace("  the mouse is back but was not read: read it again\n");
    drivers_.mouse->ReleaseMouse();
    drivers_.mouse->ReplayKnownDevices();
  }
  if (m_state == S::AwaitMouseRestart) window_.SetTimer(kTimerMouseRestart, kMouseRestartWaitMs);
}

void CArvexDFUDlg::StartSlot(ImageSlot slot) {
  switch (drivers_.mouse->AcquireDfu()) {
    case DfuAccess::Held:
      break;
    case DfuAccess::Absent:
      // Left alone until a device event moves the dialog on.
      return;
    case DfuAccess::NoAnswer:
      // A failed attempt like a lost block: otherwise a silent mouse would hold the dialog
      // in its state for ever, with Close refused, instead of reaching the final error.
      AppTrace("  unable to get feature 0x00D0. Retrying after delay\n");
      window_.SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
      return;
  }
  SetInstructions(kTextUpdatingMouse);
  window_.ShowControl(kIdcProgress, true);
  images_.Select(slot);
  SendNextPacket(0);
}

bool CArvexDFUDlg::SendNextPacket(uint32_t n) {
  AppTrace("CArvexDFUDlg::SendNextPacket (%d)\n", n);
  if (!drivers_.mouse->HasDfu()) {
    AppTrace("  m_f00d0 is null\n");
    return false;
  }
  const auto packet = images_.NextPacket(n + 1);
  if (!packet) {
    AppTrace("  nextPacket is null\n");
    return false;
  }
  bool ok = images_.current()->sendOffset == 0 ? drivers_.mouse->SendStartBlock(*packet)
                                               : drivers_.mouse->SendBlock(n, *packet);
  // The block has gone out all the same.
  if (failures_.MouseBlockFails(static_cast<uint32_t>(window_.ProgressPos()))) ok = false;

  if (!ok) {
    AppTrace("  DFUSendPacket failed. Retrying after delay\n");
    window_.SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
    return false;
  }
  images_.AcknowledgePacket();
  window_.SetProgressPos(window_.ProgressPos() + static_cast<int>(kPacketSize));
  window_.SetTimer(kTimerPacket, kPacketTimeoutMs);
  return true;
}

void CArvexDFUDlg::onNextBlockRequested(uint32_t packetNumber) {
  if (!failures_.mouseFailurePending()) SendNextPacket(packetNumber);
}

void CArvexDFUDlg::onImageComplete() {
  window_.KillTimer(kTimerPacket);
  if (images_.currentSlot() == 2) {
    SwitchToState(S::AwaitMouseRestart);
    drivers_.mouse->SendDfuRestart(0);
    m_secondImageDone = true;
  } else if (images_.currentSlot() == 1) {
    SwitchToState(S::SendSecondImage);
  }
}

void CArvexDFUDlg::onDfuError() {
  window_.SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
}

void CArvexDFUDlg::RetryDfu() {
  AppTrace("CArvexDFUDlg::RetryDfu\n");
  // Either timer may have brought us here; the other one must not retry a second time.
  window_.KillTimer(kTimerDfuRetry);
  window_.KillTimer(kTimerPacket);
  ++m_mouseRetries;
  failures_.ClearMouseFailure();
  images_.Select(0);
  images_.Reset();
  if (m_mouseRetries < kMaxMouseRetries) {
    PostState(S::SendFirstImage);
  } else {
    ResetTransfer();
    FinalError();
  }
}

void CArvexDFUDlg::ResetTransfer() {
  images_.Reset();
  images_.Select(0);
  window_.KillTimer(kTimerDfuRetry);
  window_.KillTimer(kTimerPacket);
}

}  // namespace app
