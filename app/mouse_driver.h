// The mouse on its USB cable, as the dialog drives it: the device library's side of the
// mouse update. The implementation reports back through the dialog's mouse events
// (CArvexDFUDlg::OnVeskJudged and friends) and starts the packet timers on the window.
#pragma once

#include <cstdint>

namespace app {

class CArvexDFUDlg;

class IMouseDriver {
 public:
  virtual ~IMouseDriver() = default;

  // The dialog the driver reports to; called once, before any other call.
  virtual void Attach(CArvexDFUDlg& dialog) = 0;
  // Lets the device library admit only directly attached devices (dialog construction).
  virtual void ConfigureLibrary() = 0;
  // Subscribes to the library's events (dialog initialisation).
  virtual void Connect() = 0;
  // Passes the devices the library already knows to the arrival handling.
  virtual void ReplayKnownDevices() = 0;
  // Runs one queued library event on the dialog's thread (message WM_USER+1).
  virtual void RunLoopDelivery() = 0;

  // A mouse is held (normal or bootloader mode).
  virtual bool HasMouse() const = 0;
  // Forgets the mouse and its features.
  virtual void ReleaseMouse() = 0;
  // Asks the normal-mode mouse to enter its bootloader (the dialog has checked that there
  // is something to send).
  virtual void EnterBootloader() = 0;
  // Holds the mouse's DFU feature and subscribes to its status reports; false when the
  // mouse has none.
  virtual bool AcquireDfu() = 0;
  // Sends the block for packet number n + 1 of the current image; true when it went out
  // and was answered.
  virtual bool SendNextPacket(uint32_t n) = 0;
  // Sends the DFU restart command when the DFU feature is held.
  virtual void SendDfuRestart(uint8_t argument) = 0;
  // Picks the point of a pending simulated failure ("/FAILMOUSE="), at the start of a
  // transfer.
  virtual void ChooseFailurePoint() = 0;
};

}  // namespace app
