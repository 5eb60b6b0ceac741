#include "app/arvex_dfu_dlg.h"

#include <cstdlib>

#include "app/app_trace.h"
#include "app/dialog_ids.h"
#include "app/strings.h"
#include "platform/clock.h"

namespace app {
namespace {

bool g_finalErrorShown = false;

}  // namespace

bool FinalErrorShown() {
  return g_finalErrorShown;
}
void ResetFinalErrorShownForTesting() {
  g_finalErrorShown = false;
}

CArvexDFUDlg::CArvexDFUDlg(IDialogWindow& window, DialogDrivers drivers, const Options& opts,
                           ResourceFinder finder)
    : window_(window), drivers_(drivers), options_(opts), images_(std::move(finder)) {
  m_force = options_.force;
  m_forceRepairing = options_.forceRepairing;
  m_skipMouse = options_.skipMouse;
  m_skipDongle = options_.skipDongle;
  m_mouseFailuresLeft = options_.failMouse;
  m_receiverFailuresLeft = options_.failDongle;

  drivers_.mouse->Attach(*this);
  drivers_.backup->Attach(*this);
  drivers_.companion->Attach(*this);
  drivers_.receiver->Attach(*this);

  drivers_.mouse->ConfigureLibrary();
  if (options_.log) OpenDefaultTraceLog();
  std::srand(platform::clock().tickCount());
}

CArvexDFUDlg::~CArvexDFUDlg() = default;

void CArvexDFUDlg::OnInitDialog() {
  drivers_.mouse->Connect();
  drivers_.receiver->Start(window_);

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
    if (m_state == 14) return;
  }

  SetInstructions(kTextChecking);

  drivers_.mouse->ReplayKnownDevices();
  if (!drivers_.mouse->HasMouse()) SwitchToState(0);
}

void CArvexDFUDlg::SetInstructions(int textId) {
  window_.SetControlText(kIdcInstructions, LoadText(textId));
}

void CArvexDFUDlg::PostState(int n) {
  window_.PostMessage(kMsgSwitchState, static_cast<uintptr_t>(n), 0);
}

void CArvexDFUDlg::ConnectScreen() {
  window_.ShowControl(kIdcProgress, false);
  window_.ShowControl(kIdcStart, false);
  SetInstructions(kTextConnect);
}

void CArvexDFUDlg::SwitchToState(int n) {
  AppTrace("CArvexDFUDlg::SwitchToState() called from %d to %d\n", m_state, n);
  m_state = n;
  switch (n) {
    case 0:
      if (m_receiverChecked && m_mouseChecked) {
        PostState(m_mouseUpToDate && m_receiverUpToDate ? 8 : 3);
      } else {
        ConnectScreen();
      }
      break;
    case 1:
      ConnectScreen();
      break;
    case 2:
      drivers_.backup->TakeAndStore();
      if (!images_.empty() && images_.totalPacketCount() != 0) drivers_.mouse->EnterBootloader();
      break;
    case 3:
      SetInstructions(kTextReady);
      window_.ShowControl(kIdcStart, true);
      window_.ShowControl(kIdcProgress, false);
      break;
    case 4:
      ResetTransfer();
      window_.SetProgressPos(0);
      window_.ShowControl(kIdcProgress, true);
      if (m_mouseFailuresLeft > 0) drivers_.mouse->ChooseFailurePoint();
      StartSlot(1);
      break;
    case 5:
      StartSlot(2);
      break;
    case 6:
      break;
    case 7:
      window_.SetProgressPos(static_cast<int>(images_.progressTotal()));
      window_.ShowControl(kIdcProgress, true);
      window_.ShowControl(kIdcStart, false);
      drivers_.backup->RestoreAndDiscard();
      m_mouseUpToDate = true;
      PostState(17);
      break;
    case 8:
      window_.ShowControl(kIdcProgress, false);
      if (m_pairedMouse != 0) {
        PostState(15);
      } else if (m_receiver != 0) {
        drivers_.receiver->OpenPairingLock(m_receiver);
        m_forceRepairing = false;
        m_awaitRepair = true;
        SetInstructions(kTextRepair);
      }
      break;
    case 9:
      JudgeReceiver();
      PostState(0);
      break;
    case 10:
      m_receiverChecked = true;
      m_forceRepairing = true;
      PostState(0);
      break;
    case 11:
      if (m_receiverFailuresLeft > 0 && m_receiverFailAt == window_.ProgressPos() + 1) {
        AppTrace("-- Simulate receiver DFU failure at %d percent \n", m_receiverFailAt);
        --m_receiverFailuresLeft;
        PostState(12);
        break;
      }
      if (!window_.IsControlVisible(kIdcProgress)) window_.ShowControl(kIdcProgress, true);
      window_.SetProgressPos(window_.ProgressPos() + 1);
      SetInstructions(kTextUpdatingReceiver);
      break;
    case 12:
      SetInstructions(kTextPreparingReceiver);
      if (++m_receiverAttempts >= kMaxReceiverAttempts) {
        FinalError();
        break;
      }
      window_.SetProgressRange(0, 100);
      window_.SetProgressPos(0);
      window_.SetProgressStep(1);
      window_.ShowControl(kIdcProgress, true);
      if (m_receiverFailuresLeft > 0) m_receiverFailAt = std::rand() % 100;
      drivers_.receiver->ForceUpdate(m_receiver, images_.hexPath());
      break;
    case 13:
      window_.KillTimer(kTimerReceiverReturn);
      break;
    case 14:
      SetInstructions(kTextFailure);
      break;
    case 15:
      SetInstructions(kTextUpToDate);
      window_.ShowControl(kIdcClose, true);
      break;
    case 16:
      m_force = false;
      m_updatesDone = true;
      m_receiverUpToDate = true;
      break;
    case 17:
      if (m_forceRepairing && m_pairedMouse != 0)
        drivers_.receiver->DisconnectDevice(m_pairedMouse);
      if (!m_mouseUpToDate) {
        drivers_.companion->Stop();
        window_.SetProgressRange(0, static_cast<int>(images_.progressTotal()));
        window_.SetProgressStep(1);
        PostState(m_bootloaderSeen ? 4 : 2);
      } else if (m_receiverUpToDate) {
        PostState(8);
      } else {
        images_.PrepareReceiverHexFile(options_.forceDir);
        PostState(12);
      }
      break;
    default:
      break;
  }
}

void CArvexDFUDlg::StartSlot(ImageSlot slot) {
  if (!drivers_.mouse->AcquireDfu()) return;
  SetInstructions(kTextUpdatingMouse);
  window_.ShowControl(kIdcProgress, true);
  images_.Select(slot);
  drivers_.mouse->SendNextPacket(0);
}

void CArvexDFUDlg::FinalError() {
  if (g_finalErrorShown) return;
  g_finalErrorShown = true;
  drivers_.mouse->SendDfuRestart(0);
  SwitchToState(14);
  window_.SetTimer(kTimerExitCountdown, kExitCountdownPeriodMs);
}

void CArvexDFUDlg::ResetTransfer() {
  images_.Reset();
  images_.Select(0);
  window_.KillTimer(kTimerDfuRetry);
  window_.KillTimer(kTimerPacket);
}

void CArvexDFUDlg::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kMsgRunLoop:
      drivers_.mouse->RunLoopDelivery();
      break;
    case kMsgSwitchState:
      SwitchToState(static_cast<int>(wParam));
      break;
    case kMsgReceiverSide: {
      auto handle = static_cast<EngineHandle>(lParam);
      if (wParam == kReceiverArrival) {
        OnReceiverArrival(handle);
      } else if (wParam == kReceiverRemoval) {
        OnReceiverRemoval(handle);
      } else if (wParam == kReceiverLockClosed && handle == m_receiver) {
        PostState(m_pairedMouse != 0 ? 15 : 8);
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
    case kTimerPairedMouse:
      if (m_pairedMouse == 0) SwitchToState(9);
      break;
    case kTimerBootloaderReturn:
      if (!drivers_.mouse->HasMouse()) {
        m_mouseChecked = false;
        SwitchToState(0);
      }
      break;
    case kTimerReceiverReturn:
      if (m_receiver == 0) {
        m_receiverChecked = false;
        m_receiver = 0;
        m_pairedMouse = 0;
        SwitchToState(0);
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
  SwitchToState(17);
}

bool CArvexDFUDlg::CloseAllowed() const {
  if (!drivers_.mouse->HasMouse()) return true;
  switch (m_state) {
    case 0:
    case 3:
    case 8:
    case 14:
    case 15:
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

void CArvexDFUDlg::OnVeskJudged(uint32_t version, bool current) {
  ResetTransfer();
  switch (m_state) {
    case 0:
      m_mouseChecked = true;
      if (version < kMouseRepairBelow) m_forceRepairing = true;
      m_mouseUpToDate = m_skipMouse || m_updatesDone || (!m_force && current);
      SwitchToState(0);
      break;
    case 2:
      // Back without entering the bootloader: back up and ask again.
      SwitchToState(2);
      break;
    case 6:
    case 7:
      SwitchToState(7);
      break;
    default:
      break;
  }
}

void CArvexDFUDlg::OnVeskBootLoaderAttached() {
  window_.KillTimer(kTimerBootloaderReturn);
  AppTrace("CArvexDFUDlg::onVeskBootLoaderAttached\n");
  if (m_state == 0) {
    // A mouse found in its bootloader always needs the update.
    m_mouseChecked = true;
    m_forceRepairing = true;
    m_bootloaderSeen = true;
    SwitchToState(0);
  } else {
    SwitchToState(4);
  }
}

void CArvexDFUDlg::OnVeskDetached() {
  if (m_awaitRepair) return;
  AppTrace("CArvexDFUDlg::onVeskDetached\n");
  drivers_.mouse->ReleaseMouse();
  ResetTransfer();
  switch (m_state) {
    case 1:
    case 11:
    case 12:
      break;
    case 2:
      // Expected back in bootloader mode shortly.
      window_.SetTimer(kTimerBootloaderReturn, kBootloaderReturnWaitMs);
      break;
    default:
      SwitchToState(0);
      break;
  }
}

void CArvexDFUDlg::OnVeskBootLoaderDetached() {
  AppTrace("CArvexDFUDlg::onVeskBootLoaderDetached\n");
  drivers_.mouse->ReleaseMouse();
  ResetTransfer();
  switch (m_state) {
    case 1:
    case 6:
      if (!m_secondImageDone) SwitchToState(1);
      break;
    case 4:
    case 5:
      SwitchToState(1);
      break;
    case 14:
      break;
    default:
      SwitchToState(0);
      break;
  }
}

void CArvexDFUDlg::OnImageComplete() {
  window_.KillTimer(kTimerPacket);
  if (images_.currentSlot() == 2) {
    SwitchToState(6);
    drivers_.mouse->SendDfuRestart(0);
    m_secondImageDone = true;
  } else if (images_.currentSlot() == 1) {
    SwitchToState(5);
  }
}

void CArvexDFUDlg::RetryDfu() {
  AppTrace("CArvexDFUDlg::RetryDfu\n");
  // Either timer may have brought us here; the other one must not retry a second time.
  window_.KillTimer(kTimerDfuRetry);
  window_.KillTimer(kTimerPacket);
  ++m_mouseRetries;
  m_failSimulated = false;
  images_.Select(0);
  images_.Reset();
  if (m_mouseRetries < kMaxMouseRetries) {
    PostState(4);
  } else {
    ResetTransfer();
    FinalError();
  }
}

void CArvexDFUDlg::OnBootloaderEntryFailed() {
  AppTrace("CArvexDFUDlg::OnBootloaderEntryFailed\n");
  if (++m_mouseRetries < kMaxMouseRetries) {
    PostState(2);  // back up and ask again
  } else {
    FinalError();
  }
}

void CArvexDFUDlg::OnReceiverArrival(EngineHandle h) {
  AppTrace("Device arrival 0x%08x \n", h);
  using Kind = ReceiverSideDevice::Kind;
  auto device = drivers_.receiver->Describe(h);
  if (device && device->kind == Kind::ReceiverBootloader) {
    if (m_receiver != 0) return;
    m_receiver = h;
    window_.KillTimer(kTimerReceiverReturn);
    PostState(10);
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
      PostState(0);
    }
  }
  if (m_receiver != 0 && m_pairedMouse != 0) {
    window_.KillTimer(kTimerPairedMouse);
    PostState(9);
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
  if (m_state == 0 || m_state == 13 || m_state == 16) {
    // A receiver restarting after its update is expected back.
    window_.SetTimer(kTimerReceiverReturn, kReceiverReturnWaitMs);
  } else {
    m_receiverChecked = false;
    PostState(0);
  }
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

}  // namespace app
