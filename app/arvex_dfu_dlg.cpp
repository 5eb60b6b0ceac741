// The dialog's spine: construction, initialisation, the state table, messages, timers and
// the close rules. The mouse and receiver sides live in their own files.
#include "app/arvex_dfu_dlg.h"

#include <cstdlib>

#include "app/app_trace.h"
#include "app/dialog_ids.h"
#include "app/strings.h"
#include "platform/clock.h"

namespace app {
namespace {

bool g_finalErrorShown = false;

using S = DialogState;

}  // namespace

bool FinalErrorShown() {
  return g_finalErrorShown;
}
void ResetFinalErrorShownForTesting() {
  g_finalErrorShown = false;
}

CArvexDFUDlg::CArvexDFUDlg(IDialogWindow& window, DialogDrivers drivers, const Options& opts,
                           ResourceFinder finder)
    : window_(window),
      drivers_(drivers),
      options_(opts),
      images_(std::move(finder)),
      failures_(opts.failMouse, opts.failDongle) {
  m_force = options_.force;
  m_forceRepairing = options_.forceRepairing;
  m_skipMouse = options_.skipMouse;
  m_skipDongle = options_.skipDongle;

  drivers_.mouse->Attach(*this);
  drivers_.mouse->ConfigureLibrary();
  if (options_.log) OpenDefaultTraceLog();
  std::srand(platform::clock().tickCount());
}

CArvexDFUDlg::~CArvexDFUDlg() {
  drivers_.mouse->Detach();
  drivers_.receiver->Detach();
}

void CArvexDFUDlg::OnInitDialog() {
  drivers_.mouse->Connect();
  drivers_.receiver->Start(*this);

  window_.SetCaption(LoadText(kTextCaption));
  window_.SetControlText(kIdcIntro, LoadText(kTextIntro));
  window_.SetControlText(kIdcNote, LoadText(kTextNote));
  window_.SetControlText(kIdcReleaseLabel, LoadText(kTextReleaseLabel));
  window_.SetControlText(kIdcStart, LoadText(kTextStart));
  window_.SetControlText(kIdcClose, LoadText(kTextClose));
  window_.AddListLine(kIdcReleaseNotes, "* " + LoadText(kTextReleaseNotes));

  images_.Setup();
  if (!options_.forceDir.empty()) images_.LoadFromFolder(options_.forceDir);
  images_.LoadMissingImages();
  if (!images_.Complete()) {
    AppTrace("  a firmware image is missing\n");
    FinalError();
    // Keep the failure screen up until the countdown ends the process, instead of
    // covering it with the connect instructions of state 0.
    if (m_state == S::Failed) return;
  }

  SetInstructions(kTextChecking);

  drivers_.mouse->ReplayKnownDevices();
  if (!drivers_.mouse->HasMouse()) SwitchToState(S::Check);
}

void CArvexDFUDlg::SetInstructions(int textId) {
  window_.SetControlText(kIdcInstructions, LoadText(textId));
}

void CArvexDFUDlg::PostState(DialogState n) {
  window_.PostMessage(kMsgSwitchState, static_cast<uintptr_t>(Number(n)), 0);
}

void CArvexDFUDlg::ConnectScreen() {
  window_.ShowControl(kIdcProgress, false);
  window_.ShowControl(kIdcStart, false);
  SetInstructions(kTextConnect);
}

void CArvexDFUDlg::SwitchToState(DialogState n) {
  AppTrace("CArvexDFUDlg::SwitchToState() called from %d to %d\n", Number(m_state), Number(n));
  const DialogState from = m_state;
  m_state = n;
  if (n != S::AwaitMouseRestart) window_.KillTimer(kTimerMouseRestart);
  if (stateObserver_) stateObserver_(from, n);
  switch (n) {
    case S::Check:
      if (m_receiverChecked && m_mouseChecked) {
        PostState(m_mouseUpToDate && m_receiverUpToDate ? S::EnsurePaired : S::Ready);
      } else {
        // Start is offered only once both are read: say which one is missing.
        AppTrace("  waiting for %s\n", !m_mouseChecked && !m_receiverChecked
                                           ? "the mouse and the receiver"
                                       : !m_mouseChecked ? "the mouse"
                                                         : "the receiver");
        ConnectScreen();
      }
      break;
    case S::Connect:
      ConnectScreen();
      break;
    case S::EnterBootloader:
      drivers_.backup->TakeAndStore();
      EnterBootloader();
      break;
    case S::Ready:
      SetInstructions(kTextReady);
      window_.ShowControl(kIdcStart, true);
      window_.ShowControl(kIdcProgress, false);
      break;
    case S::SendFirstImage:
      ResetTransfer();
      window_.SetProgressPos(0);
      window_.ShowControl(kIdcProgress, true);
      failures_.ChooseMousePoint(
          images_.progressTotal(),
          images_.totalPacketCount() > 0 ? (images_.totalPacketCount() - 1) * kPacketSize : 0);
      StartSlot(1);
      break;
    case S::SendSecondImage:
      StartSlot(2);
      break;
    case S::AwaitMouseRestart:
      // Not a wait without end: a restart lost on the way, or a mouse back that could not
      // be read, is seen to when the timer runs out.
      window_.SetTimer(kTimerMouseRestart, kMouseRestartWaitMs);
      break;
    case S::RestoreProfiles:
      window_.SetProgressPos(static_cast<int>(images_.progressTotal()));
      window_.ShowControl(kIdcProgress, true);
      window_.ShowControl(kIdcStart, false);
      if (drivers_.backup->RestoreAndDiscard()) {
        AppTrace("  the mouse's profiles were written back\n");
        window_.SetProgressPos(window_.ProgressPos() + kProfileRestoreStep);
      } else {
        AppTrace("  the mouse's profiles were not written back\n");
      }
      m_mouseUpToDate = true;
      PostState(S::Start);
      break;
    case S::EnsurePaired:
      window_.ShowControl(kIdcProgress, false);
      if (m_pairedMouse != 0) {
        PostState(S::UpToDate);
      } else if (m_receiver != 0) {
        ++m_lockOpenings;
        m_mouseUnpaired = false;  // it may pair from now on
        drivers_.receiver->OpenPairingLock(m_receiver);
        // Not a wait without end: a closing the receiver never reports is seen to when
        // the lock's time is over.
        m_lockReceiver = m_receiver;
        window_.SetTimer(kTimerPairingLockOverdue, kPairingLockOpenMs + kPairingLockCloseMarginMs);
        m_forceRepairing = false;
        m_awaitRepair = true;
        SetInstructions(kTextRepair);
      }
      break;
    case S::JudgeReceiver:
      JudgeReceiver();
      PostState(S::Check);
      break;
    case S::ReceiverInBootloader:
      m_receiverChecked = true;
      m_forceRepairing = true;
      // Also after an update that reported success: a receiver back in its bootloader has
      // no application to run, so it needs the update again (offering the pairing of a
      // bootloader instead would wait for ever).
      m_receiverUpToDate = false;
      PostState(S::Check);
      break;
    case S::ReceiverProgress:
      ReceiverProgress();
      break;
    case S::StartReceiverUpdate:
      StartReceiverUpdate();
      break;
    case S::ReceiverUpdating:
      window_.KillTimer(kTimerReceiverReturn);
      break;
    case S::Failed:
      SetInstructions(kTextFailure);
      break;
    case S::UpToDate:
      window_.KillTimer(kTimerPairingLockOverdue);  // the mouse paired: nothing to wait for
      SetInstructions(kTextUpToDate);
      window_.ShowControl(kIdcClose, true);
      break;
    case S::ReceiverUpdated:
      ReceiverJobDone();
      break;
    case S::Start:
      m_updateStarted = true;
      m_pairingGaveUp = false;
      m_lockOpenings = 0;
      if (m_forceRepairing && m_pairedMouse != 0) {
        drivers_.receiver->DisconnectDevice(m_pairedMouse);
        m_mouseUnpaired = true;
      }
      if (!m_mouseUpToDate) {
        drivers_.companion->Stop();
        window_.SetProgressRange(0, static_cast<int>(images_.progressTotal()));
        window_.SetProgressStep(1);
        PostState(m_bootloaderSeen ? S::SendFirstImage : S::EnterBootloader);
      } else if (m_receiverUpToDate) {
        PostState(S::EnsurePaired);
      } else {
        images_.PrepareReceiverHexFile(options_.forceDir);
        PostState(S::StartReceiverUpdate);
      }
      break;
  }
}

void CArvexDFUDlg::FinalError() {
  if (g_finalErrorShown) return;
  g_finalErrorShown = true;
  drivers_.mouse->SendDfuRestart(0);
  SwitchToState(S::Failed);
  window_.SetTimer(kTimerExitCountdown, kExitCountdownPeriodMs);
}

void CArvexDFUDlg::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kMsgRunLoop:
      drivers_.mouse->RunLoopDelivery();
      break;
    case kMsgSwitchState:
      SwitchToState(StateFromNumber(wParam));
      break;
    case kMsgReceiverSide: {
      auto handle = static_cast<EngineHandle>(lParam);
      if (wParam == kReceiverArrival) {
        OnReceiverArrival(handle);
      } else if (wParam == kReceiverRemoval) {
        OnReceiverRemoval(handle);
      } else if (wParam == kReceiverLockClosed) {
        OnPairingLockClosed(handle);
      }
      break;
    }
    default:
      break;
  }
}

void CArvexDFUDlg::OnTimer(uint32_t id) {
  if (id == kTimerExitCountdown) {
    // The countdown repeats until it runs out.
    if (--m_countdown > 0) return;
    window_.KillTimer(id);
    drivers_.companion->SetRestart(true);
    drivers_.companion->RestartAndDeleteKey();
    window_.Quit(0);
    return;
  }
  window_.KillTimer(id);
  switch (id) {
    case kTimerDfuRetry:
    case kTimerPacket:
      RetryDfu();
      break;
    case kTimerBootloaderEntryRetry:
      RetryBootloaderEntry();
      break;
    case kTimerMouseRestart:
      MouseRestartOverdue();
      break;
    case kTimerPairingLockOverdue:
      PairingLockOverdue();
      break;
    case kTimerPairedMouse:
      if (m_pairedMouse == 0) SwitchToState(S::JudgeReceiver);
      break;
    case kTimerBootloaderReturn:
      if (!drivers_.mouse->HasMouse()) {
        m_mouseChecked = false;
        SwitchToState(S::Check);
      }
      break;
    case kTimerReceiverReturn:
      // A receiver that arrived while the old one was held (a bootloader left behind by a
      // failed update) is taken up now.
      if (m_receiver == 0 && TakeUpHeldBack()) break;
      if (m_receiver == 0) {
        m_receiverChecked = false;
        m_receiver = 0;
        m_pairedMouse = 0;
        SwitchToState(S::Check);
      }
      break;
    default:
      break;
  }
}

void CArvexDFUDlg::OnStartClicked() {
  window_.ShowControl(kIdcStart, false);
  SetInstructions(kTextPreparingMouse);
  window_.ShowControl(kIdcProgress, true);
  SwitchToState(S::Start);
}

bool CArvexDFUDlg::CloseAllowed() const {
  switch (m_state) {
    case S::ReceiverProgress:
    case S::StartReceiverUpdate:
    case S::ReceiverUpdating:
      // The receiver's update job runs (its mouse may well be off the cable by now):
      // ending the tool would end the job in the middle of the flash.
      return false;
    default:
      break;
  }
  if (!drivers_.mouse->HasMouse()) return true;
  switch (m_state) {
    case S::Check:
    case S::Ready:
    case S::EnsurePaired:
    case S::Failed:
    case S::UpToDate:
      return true;
    default:
      return false;
  }
}

bool CArvexDFUDlg::EndWith(int result) {
  if (!CloseAllowed()) return false;
  drivers_.companion->RestartAndDeleteKey();
  window_.EndDialog(result);
  return true;
}

bool CArvexDFUDlg::OnOK() {
  return EndWith(kIdOk);
}
bool CArvexDFUDlg::OnCancel() {
  return EndWith(kIdCancel);
}

}  // namespace app
