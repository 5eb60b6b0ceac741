// The dialog's receiver side: the receiver driver's events become messages to the
// dialog's thread (WM_USER+2 with a state, WM_USER+3 with a receiver-side device), and
// their handling there.
#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/strings.h"

namespace app {
namespace {

using S = DialogState;

}  // namespace

// ---- Any thread: only posts ----

void CArvexDFUDlg::postReceiverSideArrival(EngineHandle handle) {
  window_.PostMessage(kMsgReceiverSide, kReceiverArrival, static_cast<intptr_t>(handle));
}
void CArvexDFUDlg::postReceiverSideRemoval(EngineHandle handle) {
  window_.PostMessage(kMsgReceiverSide, kReceiverRemoval, static_cast<intptr_t>(handle));
}
void CArvexDFUDlg::postPairingLockClosed(EngineHandle receiver) {
  window_.PostMessage(kMsgReceiverSide, kReceiverLockClosed, static_cast<intptr_t>(receiver));
}
void CArvexDFUDlg::postReceiverUpdateProgress() {
  PostState(S::ReceiverProgress);
}
void CArvexDFUDlg::postReceiverUpdateRunning() {
  PostState(S::ReceiverUpdating);
}
void CArvexDFUDlg::postReceiverUpdateFailed() {
  PostState(S::Check);
}
void CArvexDFUDlg::postReceiverUpdateDone() {
  PostState(S::ReceiverUpdated);
}

// ---- The dialog's thread ----

void CArvexDFUDlg::OnReceiverArrival(EngineHandle h) {
  AppTrace("Device arrival 0x%08x \n", h);
  using Kind = ReceiverSideDevice::Kind;
  auto device = drivers_.receiver->Describe(h);
  if (device && device->kind == Kind::ReceiverBootloader) {
    if (m_receiver != 0) return;
    m_receiver = h;
    window_.KillTimer(kTimerReceiverReturn);
    PostState(S::ReceiverInBootloader);
    return;
  }
  if (h == m_receiver) return;
  if (m_receiver == 0) {
    if (device && device->kind == Kind::Receiver) {
      m_receiver = h;
      m_pairedMouse = 0;
      window_.SetTimer(kTimerPairedMouse, kPairedMouseWaitMs);
    }
  } else if (device && device->parent == m_receiver) {
    window_.KillTimer(kTimerPairedMouse);
    if (device->namedAsMouse) {
      m_pairedMouse = h;
    } else {
      PostState(S::Check);
    }
  }
  if (m_receiver != 0 && m_pairedMouse != 0) {
    window_.KillTimer(kTimerPairedMouse);
    PostState(S::JudgeReceiver);
  }
}

void CArvexDFUDlg::OnReceiverRemoval(EngineHandle h) {
  AppTrace("Device removal 0x%08x \n", h);
  if (h == m_receiver) {
    m_receiver = 0;
  } else if (h == m_pairedMouse) {
    m_pairedMouse = 0;
  }
  if (m_receiver != 0) return;
  if (m_state == S::Check || m_state == S::ReceiverUpdating || m_state == S::ReceiverUpdated) {
    // A receiver restarting after its update is expected back.
    window_.SetTimer(kTimerReceiverReturn, kReceiverReturnWaitMs);
  } else {
    m_receiverChecked = false;
    PostState(S::Check);
  }
}

void CArvexDFUDlg::OnPairingLockClosed(EngineHandle h) {
  if (h != m_receiver) return;
  // Paired: done. Otherwise the lock is opened again.
  PostState(m_pairedMouse != 0 ? S::UpToDate : S::EnsurePaired);
}

void CArvexDFUDlg::JudgeReceiver() {
  auto firmware = drivers_.receiver->ReadFirmware(m_receiver);
  if (!firmware) return;  // state 0 follows; the receiver stays unchecked
  m_receiverChecked = true;
  const uint32_t version = firmware->version();
  if (m_pairedMouse == 0 || version < kReceiverRepairBelow) m_forceRepairing = true;
  m_receiverUpToDate =
      m_skipDongle || m_updatesDone || (!m_force && version > kReceiverCurrentAbove);
}

void CArvexDFUDlg::ReceiverProgress() {
  if (failures_.ReceiverProgressFails(window_.ProgressPos())) {
    PostState(S::StartReceiverUpdate);
    return;
  }
  if (!window_.IsControlVisible(kIdcProgress)) window_.ShowControl(kIdcProgress, true);
  window_.SetProgressPos(window_.ProgressPos() + 1);
  SetInstructions(kTextUpdatingReceiver);
}

void CArvexDFUDlg::StartReceiverUpdate() {
  SetInstructions(kTextPreparingReceiver);
  if (++m_receiverAttempts >= kMaxReceiverAttempts) {
    FinalError();
    return;
  }
  window_.SetProgressRange(0, 100);
  window_.SetProgressPos(0);
  window_.SetProgressStep(1);
  window_.ShowControl(kIdcProgress, true);
  failures_.ChooseReceiverPoint();
  drivers_.receiver->ForceUpdate(m_receiver, images_.hexPath());
}

}  // namespace app
