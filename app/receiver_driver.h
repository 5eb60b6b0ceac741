// The receiver and the mouse as the receiver sees it, through the receiver update engine.
// The driver turns the engine's callback into IReceiverEvents (posted messages), and the
// dialog asks it for records and gives it the engine's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/receiver_events.h"

namespace app {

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

// Reads the engine's firmware name, prefix_number_release_build ("RQR_039_002_00034"): the
// first, the next and the last underscore must be three different ones, and each field
// after the prefix one or more decimal digits of a 16-bit value. The engine prints the
// receiver's BCD numbers in hexadecimal, so the digits read back as the decimal version
// (release 2, build 34); a hexadecimal letter means the number was not BCD, and the
// version cannot be read. Nor can it with firmware number 0, the engine's mark of a
// version it has not read. std::nullopt then.
std::optional<ReceiverFirmware> ParseReceiverFirmwareName(std::string_view name);

class IReceiverDriver {
 public:
  virtual ~IReceiverDriver() = default;
  // Starts the engine; from then on the driver reports through `events`, from any thread.
  virtual void Start(IReceiverEvents& events) = 0;
  // No call into the events follows, and none runs any more when this returns (the
  // engine has no shutdown and may call back at any time). The dialog detaches before it
  // goes.
  virtual void Detach() = 0;

  // The calls below come from the dialog's thread.
  // The record of a device; std::nullopt when the engine cannot read it.
  virtual std::optional<ReceiverSideDevice> Describe(EngineHandle handle) = 0;
  // The receiver's firmware version; std::nullopt when the record cannot be read or its
  // version text cannot be parsed.
  virtual std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) = 0;
  virtual void OpenPairingLock(EngineHandle receiver) = 0;
  virtual void DisconnectDevice(EngineHandle device) = 0;
  // Starts the forced update from the HEX file. Every start ends in an event the dialog
  // moves on with: running, progress, then done or failed. A start refused while an update
  // job runs, or for a receiver that has left (its removal is reported, by the job at its
  // end if one runs), has no effect and returns false: no attempt was made. Any other
  // refusal is reported as failed (or the dialog would wait in state 12 for ever) and
  // counts as an attempt.
  virtual bool ForceUpdate(EngineHandle receiver, const std::string& hexPath) = 0;
};

}  // namespace app
