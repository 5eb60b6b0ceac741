// The receiver and the mouse as the receiver sees it, through the receiver update engine.
// The engine's callback only posts messages to the dialog's window: WM_USER+2 with the
// next state, WM_USER+3 with a receiver-side arrival, removal or closed pairing lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app {

class CArvexDFUDlg;
class IDialogWindow;

using EngineHandle = uint32_t;
// The handle for which the engine's default receiver record is used.
inline constexpr EngineHandle kDefaultRecordHandle = 0xFFFFFFFF;

// What the dialog needs to know of an engine device record.
struct ReceiverSideDevice {
  enum class Kind { Other, Receiver, ReceiverBootloader };
  Kind kind = Kind::Other;
  EngineHandle parent = 0;
  bool namedAsMouse = false;  // the record's name carries the mouse's model designation
};

// The receiver firmware as read from its record: release and build.
struct ReceiverFirmware {
  uint32_t release = 0;
  uint32_t build = 0;
  uint32_t version() const { return (release << 16) + build; }
};

class IReceiverDriver {
 public:
  virtual ~IReceiverDriver() = default;
  virtual void Attach(CArvexDFUDlg& dialog) = 0;
  // Starts the engine; its callback posts to `window` from the engine's threads.
  virtual void Start(IDialogWindow& window) = 0;
  // The record of a device; std::nullopt when the engine cannot read it.
  virtual std::optional<ReceiverSideDevice> Describe(EngineHandle handle) = 0;
  // The receiver's firmware version; std::nullopt when the record cannot be read or its
  // version text cannot be parsed.
  virtual std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) = 0;
  virtual void OpenPairingLock(EngineHandle receiver) = 0;
  virtual void DisconnectDevice(EngineHandle device) = 0;
  // Starts the forced update from the HEX file; the engine reports through its callback.
  virtual void ForceUpdate(EngineHandle receiver, const std::string& hexPath) = 0;
};

}  // namespace app
