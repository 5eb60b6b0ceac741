// What the mouse driver reports to the dialog. "Vesk" is the mouse's code name, as in
// m_vesk: the Arvex Tessaro on its USB cable.
#pragma once

#include <cstdint>

namespace app {

class IMouseEvents {
 public:
  virtual ~IMouseEvents() = default;

  // Any thread: the device library has queued an event for the dialog's thread. Only posts
  // WM_USER+1, whose handler lets the driver run the queued event there.
  virtual void postRunLoopSignal() = 0;

  // The rest on the dialog's thread only.

  // Whether a mouse that arrives now is to be taken up (not once the retry limit is
  // reached).
  virtual bool acceptsMouse() const = 0;

  // A normal-mode mouse arrived and its firmware was read: `version` is
  // (minor << 16) + build; `current` when version and build of the type-6 entity say it
  // needs no update.
  virtual void onMouseJudged(uint32_t version, bool current) = 0;
  virtual void onVeskBootLoaderAttached() = 0;
  virtual void onVeskDetached() = 0;
  virtual void onVeskBootLoaderDetached() = 0;

  // The request to enter the bootloader was refused, or its answer was lost.
  virtual void onBootloaderEntryFailed() = 0;

  // DFU status reports of the mouse in its bootloader.
  // The block before `packetNumber` + 1 was accepted: send the next one.
  virtual void onNextBlockRequested(uint32_t packetNumber) = 0;
  // The container being sent was accepted completely.
  virtual void onImageComplete() = 0;
  // The mouse reported an error for the transfer.
  virtual void onDfuError() = 0;
};

}  // namespace app
