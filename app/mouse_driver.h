// The mouse on its USB cable, as the dialog drives it: the device library's side of the
// mouse update. The driver finds and judges the mouse and carries the dialog's commands to
// it; it reports back through IMouseEvents. Which block goes next, the timers, the progress
// bar and the retries are the dialog's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/mouse_events.h"

namespace app {

// The outcome of looking up the mouse's DFU feature.
enum class DfuAccess {
  Held,     // the feature is held and its status reports are subscribed
  Absent,   // the mouse says it has no such feature
  NoAnswer  // the lookup failed (no answer, time-out): worth another attempt
};

class IMouseDriver {
 public:
  virtual ~IMouseDriver() = default;

  // The events the driver reports to, from now on; called once, before any other call.
  virtual void Attach(IMouseEvents& events) = 0;
  // No call into the events follows, and none runs any more when this returns. The dialog
  // detaches before it goes; the library may outlive it.
  virtual void Detach() = 0;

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
  // Asks the normal-mode mouse to enter its bootloader; a refusal or a lost answer is
  // reported as onBootloaderEntryFailed. Does nothing without a mouse and its DFU-control
  // feature.
  virtual void EnterBootloader() = 0;
  // Holds the mouse's DFU feature and subscribes to its status reports.
  virtual DfuAccess AcquireDfu() = 0;
  virtual bool HasDfu() const = 0;
  // Sends a container's start block; false when it failed or the mouse's status refused it.
  virtual bool SendStartBlock(std::span<const uint8_t> block) = 0;
  // Sends block `packetNumber` + 1; true when it went out and was answered (the answer's
  // status comes as an event).
  virtual bool SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) = 0;
  // Sends the DFU restart command when the DFU feature is held.
  virtual void SendDfuRestart(uint8_t argument) = 0;

  // For what the tool tells the user. The firmware text the mouse last gave when it was
  // judged ("3.2.19"); empty when none was read.
  virtual std::string firmwareText() const { return {}; }
  // The status of the mouse's last DFU answer or status report; none before the first.
  virtual std::optional<uint8_t> lastDfuStatus() const { return std::nullopt; }
};

// Passes every call through to another driver: the base of drivers that look at some of
// the calls, or add to them, on their way.
class PassThroughMouseDriver : public IMouseDriver {
 public:
  explicit PassThroughMouseDriver(IMouseDriver& inner) : inner_(inner) {}

  void Attach(IMouseEvents& events) override { inner_.Attach(events); }
  void Detach() override { inner_.Detach(); }
  void ConfigureLibrary() override { inner_.ConfigureLibrary(); }
  void Connect() override { inner_.Connect(); }
  void ReplayKnownDevices() override { inner_.ReplayKnownDevices(); }
  void RunLoopDelivery() override { inner_.RunLoopDelivery(); }
  bool HasMouse() const override { return inner_.HasMouse(); }
  void ReleaseMouse() override { inner_.ReleaseMouse(); }
  void EnterBootloader() override { inner_.EnterBootloader(); }
  DfuAccess AcquireDfu() override { return inner_.AcquireDfu(); }
  bool HasDfu() const override { return inner_.HasDfu(); }
  bool SendStartBlock(std::span<const uint8_t> block) override {
    return inner_.SendStartBlock(block);
  }
  bool SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) override {
    return inner_.SendBlock(packetNumber, block);
  }
  void SendDfuRestart(uint8_t argument) override { inner_.SendDfuRestart(argument); }
  std::string firmwareText() const override { return inner_.firmwareText(); }
  std::optional<uint8_t> lastDfuStatus() const override { return inner_.lastDfuStatus(); }

 protected:
  IMouseDriver& inner_;
};

}  // namespace app
