// The dialog's receiver side: the receiver driver's events become messages to the
// dialog's thread (WM_USER+2 with a state, WM_USER+3 with a receiver-side device), and
// their handling there.
#include <algorithm>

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
    if (m_receiver != 0) {
      HoldBack(h);
      return;
    }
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
      if (m_mouseUnpaired) {
        // The dialog unpaired the mouse and has not opened the lock since: no paired
        // mouse can be announced, so there is nothing to wait for.
        PostState(S::JudgeReceiver);
      } else {
        window_.SetTimer(kTimerPairedMouse, kPairedMouseWaitMs);
      }
    }
  } else if (device && device->parent == m_receiver) {
    if (device->namedAsMouse) {
      window_.KillTimer(kTimerPairedMouse);
      m_pairedMouse = h;
    } else {
      // Another device paired to the receiver. The mouse may still be announced after it,
      // and if it is not, the paired-mouse timer judges the receiver on its own: stopping
      // that timer here would leave the receiver unjudged for ever.
      AppTrace("  0x%08x is paired to the receiver but is not the mouse\n", h);
      m_foreignDevicePaired = true;
      PostState(S::Check);
    }
  } else if (device && (device->kind == Kind::Receiver || HeldBack(device->parent))) {
    // Another receiver, or a device paired to one: a receiver restarting after its update
    // can be back before the engine reports the old one's removal.
    HoldBack(h);
  }
  if (m_receiver != 0 && m_pairedMouse != 0) {
    window_.KillTimer(kTimerPairedMouse);
    PostState(S::JudgeReceiver);
  }
}

void CArvexDFUDlg::OnReceiverRemoval(EngineHandle h) {
  AppTrace("Device removal 0x%08x \n", h);
  std::erase(m_heldBack, h);
  const bool receiverLeft = h != 0 && h == m_receiver;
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
  if (receiverLeft) TakeUpRestartedReceiver();
}

void CArvexDFUDlg::HoldBack(EngineHandle h) {
  if (HeldBack(h)) return;
  AppTrace("  0x%08x waits until receiver 0x%08x leaves\n", h, m_receiver);
  m_heldBack.push_back(h);
}

bool CArvexDFUDlg::HeldBack(EngineHandle h) const {
  return h != 0 && std::find(m_heldBack.begin(), m_heldBack.end(), h) != m_heldBack.end();
}

// The receiver held left. A receiver in normal mode that arrived meanwhile has restarted
// (after its update) and is taken up at once, with the devices paired to it. A bootloader
// that arrived meanwhile belongs to an update: after a success it leaves again, after a
// failure it may stay; it is taken up only if it is still there when the return timer
// runs out, which this makes sure of.
void CArvexDFUDlg::TakeUpRestartedReceiver() {
  using Kind = ReceiverSideDevice::Kind;
  std::vector<EngineHandle> now, later;
  bool restarted = false;
  for (EngineHandle h : m_heldBack) {
    auto device = drivers_.receiver->Describe(h);
    if (!device) continue;  // gone meanwhile
    if (device->kind == Kind::ReceiverBootloader) {
      later.push_back(h);
    } else {
      restarted = restarted || device->kind == Kind::Receiver;
      now.push_back(h);
    }
  }
  if (!restarted) now.clear();
  for (EngineHandle h : now) postReceiverSideArrival(h);
  m_heldBack = later;
  if (!m_heldBack.empty()) window_.SetTimer(kTimerReceiverReturn, kReceiverReturnWaitMs);
}

bool CArvexDFUDlg::TakeUpHeldBack() {
  bool any = false;
  for (EngineHandle h : m_heldBack) {
    if (!drivers_.receiver->Describe(h)) continue;
    postReceiverSideArrival(h);
    any = true;
  }
  m_heldBack.clear();
  return any;
}

void CArvexDFUDlg::OnPairingLockClosed(EngineHandle h) {
  // Only a lock the dialog opened for the re-pairing is followed.
  if (h != m_receiver || !m_awaitRepair) return;
  // This closing is the one the timer waits for: it must not be counted twice.
  window_.KillTimer(kTimerPairingLockOverdue);
  if (m_pairedMouse != 0) {
    PostState(S::UpToDate);
  } else if (m_lockOpenings < kMaxPairingLockOpenings) {
    PostState(S::EnsurePaired);  // the lock is opened again
  } else {
    // Opening it for ever would keep the user waiting without a word: say what happened
    // and let Start open it again.
    AppTrace("  the mouse did not pair while the lock was open %d times\n", m_lockOpenings);
    m_pairingGaveUp = true;
    SetInstructions(kTextRepairFailed);
    window_.ShowControl(kIdcStart, true);
  }
}

void CArvexDFUDlg::PairingLockOverdue() {
  // A receiver that left meanwhile took its lock with it; its return is judged anew.
  if (m_lockReceiver != m_receiver || !m_awaitRepair) return;
  AppTrace("  the pairing lock's closing was not reported within %u s: taken as closed\n",
           (kPairingLockOpenMs + kPairingLockCloseMarginMs) / 1000);
  OnPairingLockClosed(m_lockReceiver);
}

void CArvexDFUDlg::JudgeReceiver() {
  auto firmware = drivers_.receiver->ReadFirmware(m_receiver);
  if (!firmware) return;  // state 0 follows; the receiver stays unchecked
  m_receiverChecked = true;
  const uint32_t version = firmware->version();
  if (m_pairedMouse == 0 || version < kReceiverRepairBelow) m_forceRepairing = true;
  m_receiverUpToDate = m_skipDongle || m_updatesDone ||
                       (!m_force && !m_receiverRedo && version > kReceiverCurrentAbove);
}

void CArvexDFUDlg::ReceiverProgress() {
  // The engine cannot be stopped: a simulated failure lets its job run to its end and
  // counts it as failed then, so that the next attempt is a job of its own.
  if (m_receiverFailSimulated) return;
  if (failures_.ReceiverProgressFails(window_.ProgressPos())) {
    m_receiverFailSimulated = true;
    return;
  }
  if (!window_.IsControlVisible(kIdcProgress)) window_.ShowControl(kIdcProgress, true);
  window_.SetProgressPos(window_.ProgressPos() + 1);
  SetInstructions(kTextUpdatingReceiver);
}

void CArvexDFUDlg::StartReceiverUpdate() {
  if (m_receiver == 0) {
    // The receiver left (it restarts after a failed update): a start now would be an
    // attempt spent on nothing. Wait for it to be back.
    AppTrace("  no receiver to update: waiting for it\n");
    m_receiverChecked = false;
    PostState(S::Check);
    return;
  }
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
  m_receiverFailSimulated = false;
  if (drivers_.receiver->ForceUpdate(m_receiver, images_.hexPath())) {
    m_receiverRedo = false;
  } else {
    // The engine started nothing: no attempt was made.
    --m_receiverAttempts;
    AppTrace("  no update job started; attempt %d not counted\n", m_receiverAttempts + 1);
  }
}

void CArvexDFUDlg::ReceiverJobDone() {
  if (!m_receiverFailSimulated) {
    m_force = false;
    m_updatesDone = true;
    m_receiverUpToDate = true;
    return;
  }
  // The job was to fail: this attempt counts as failed, and the receiver is judged as
  // needing the update until the next attempt's job has run.
  AppTrace("  the receiver update job ended; it counts as the simulated failure\n");
  m_receiverFailSimulated = false;
  m_receiverRedo = true;
}

}  // namespace app
