// What a simulated receiver is (its configuration) and what goes wrong with it (its fault
// knobs). Wire layouts are described in sim/receiver/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/usb_ids.h"

namespace sim {

// The receiver's application firmware as register 0xF1 reports it (and the image trailer
// carries it): firmware number, release, build.
struct ReceiverFirmware {
  uint8_t number = 0x39;
  uint8_t release = 0x02;
  uint16_t build = 0x0021;
  bool operator==(const ReceiverFirmware&) const = default;
};

// Below the update tool's re-pairing threshold: after updating it, the mouse pairs again.
inline constexpr ReceiverFirmware kOldReceiverFirmware{0x39, 0x01, 0x0020};
// Older than the sample image, above the re-pairing threshold (the default).
inline constexpr ReceiverFirmware kUpdatableReceiverFirmware{0x39, 0x02, 0x0021};
// What the sample receiver image installs: current.
inline constexpr ReceiverFirmware kCurrentReceiverFirmware{0x39, 0x02, 0x0034};

// What the receiver keeps about a device paired to it (the pairing record).
struct WirelessDevice {
  std::string name = "Arvex Tessaro";
  uint16_t wirelessPid = platform::usb_ids::kMousePid;  // carried, never interpreted
  uint8_t protocol = 12;                                // the wireless protocol of kind D
  uint8_t deviceType = 2;                               // 2 = mouse
  uint32_t serial = 0x5A17C0DE;
  uint8_t slider = 0;  // low nibble of pairing record byte 9
};

// The flash the bootloader programs: addresses inclusive.
struct FlashWindow {
  uint16_t start = 0x0800;
  uint16_t end = 0x7FEF;
  uint16_t pageSize = 0x0200;
};

struct ReceiverConfig {
  // The application in flash at start (its trailer); ignored with startInBootloader.
  ReceiverFirmware firmware = kUpdatableReceiverFirmware;
  uint8_t bootloaderMajor = 0x01, bootloaderMinor = 0x04;
  uint16_t hardwareRevision = 0x0001;
  uint32_t serial = 0x8A3C5E01;
  std::string product = "Arvex Tessaro Receiver";
  // Starts in its bootloader with an erased flash (no application to start).
  bool startInBootloader = false;
  FlashWindow window;
  int slotCount = 6;  // device indexes 1..slotCount

  // The mouse: its pairing record, and whether it is paired (at which index) and in range.
  WirelessDevice mouse;
  bool mousePaired = true;
  uint8_t mouseIndex = 1;
  bool mouseLinked = true;
  // More devices paired at start, by device index. They are inert: the receiver announces
  // them, but nothing answers their reports.
  std::map<uint8_t, WirelessDevice> otherDevices;

  // While the pairing lock is open, the unpaired mouse pairs after autoPairDelay (the user
  // switching it off and on, as told).
  bool autoPair = true;
  std::chrono::milliseconds autoPairDelay{1500};
  // The lock's duration when the host sends 0 seconds.
  uint8_t defaultLockSeconds = 30;
  // When not 0: the lock closes after this many seconds whatever the host asked (so that a
  // run of the tool meets the lock's end without waiting its 30 seconds).
  uint8_t lockSeconds = 0;

  // Mode changes: the answer, then the removal after leaveDelay, then the arrival after
  // bootloaderArrival ("ICP") or restartDelay (start application, 0x70).
  std::chrono::milliseconds leaveDelay{50};
  std::chrono::milliseconds bootloaderArrival{500};
  std::chrono::milliseconds restartDelay{1000};
  // How long the bootloader works on an erase and on a check.
  std::chrono::milliseconds eraseTime{200};
  std::chrono::milliseconds checkTime{20};
};

// The bootloader's commands, as fault knobs name them.
enum class BootStep { Window, Erase, Clear, Write, Program, Check, Leave, Identity };

// The host's time-out for each bootloader command (after it, an answer is late).
std::chrono::milliseconds bootStepTimeout(BootStep step);
const char* bootStepName(BootStep step);

struct StepFault {
  enum class Kind {
    Wrong,   // answered with an error byte; the command is not carried out
    Late,    // answered after the host's time-out for that command
    Silent,  // not answered; the command is not carried out
  };
  BootStep step = BootStep::Erase;
  Kind kind = Kind::Wrong;
  int nth = 1;  // the nth command of that step since the knobs were set
};

// Fault knobs. Counts run from the moment the knobs were set; 0 = off, -1 = always.
struct ReceiverFaults {
  // By default an answer leaves at the first 1 ms frame boundary at least a frame after
  // the command arrived (register answers) or at the next frame boundary (bootloader and
  // forwarded answers). Any other value is a fixed latency from the command's arrival.
  static constexpr std::chrono::microseconds kNextFrame{-1};
  static constexpr std::chrono::microseconds kFrame{1000};
  std::chrono::microseconds latency = kNextFrame;

  // Register answers (device index 0xFF).
  int fastAnswers = 0;                         // answered after fastLatency
  std::chrono::microseconds fastLatency{500};  // below the engine's 1 ms threshold
  bool copyFastAnswers = false;                // each fast answer sent again ...
  std::chrono::milliseconds copyDelay{100};    // ... this much later
  bool silent = false;                         // no register is answered
  std::set<uint8_t> silentRegisters;           // these registers are not answered
  int busy = 0;                                // answered with error 7 (busy)
  std::map<uint8_t, uint8_t> registerErrors;   // register -> error code, always

  // Paired devices.
  bool lateDeviceAnswers = false;  // a device's answer leaves with its next request
  int dropReplays = 0;             // replay requests (register 0x02) answered without 0x41s
  // The notification that the pairing lock closed is lost on the way: the lock closes, and
  // no host hears of it.
  bool loseLockClosed = false;

  // Bootloader.
  bool ignoreIcp = false;         // "ICP" is answered, the receiver stays in normal mode
  bool badWindow = false;         // 0x80 reports a window above every image line
  std::vector<StepFault> steps;   // wrong, late or missing answers
  bool stayInBootloader = false;  // 0x70 re-enumerates in bootloader mode even when valid
  // Answers echo the command, address and size but not the data (zeros), apart from the
  // window and identity answers, whose data is what they tell.
  bool bareAnswers = false;

  // The receiver is pulled out when its nth command (either mode) arrives, unanswered;
  // plugged in again after replugAfter if set.
  int unplugAtCommand = 0;
  std::optional<std::chrono::milliseconds> replugAfter;

  // Another program clears register 0x00 this long after each normal-mode arrival.
  std::optional<std::chrono::milliseconds> foreignWriteAfter;
};

}  // namespace sim
