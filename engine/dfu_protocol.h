// Update protocols: how one job brings firmware onto its target. The controller chooses the
// protocol for the target (dfu_protocol_table.h) and drives it on its worker thread through
// Initialize, Program and Finish, or Abort as soon as one of them fails.
//
//   DFUProtocol
//   ├── DFUHostToReceiver: a receiver flashed in its bootloader (dfu_pure_hid.h)
//   └── DFUReceiverToDevice: a wireless device flashed through its receiver (dfu_lite1.h)
#pragma once

#include <cstdint>

#include "engine/device_record.h"
#include "engine/firmware_package.h"
#include "engine/hex_image.h"
#include "engine/rova_api.h"

namespace engine {

class DFUController;
class Engine;

// Bits of a protocol's flags.
inline constexpr uint32_t kDfuFlagForced = 1;              // a forced job
inline constexpr uint32_t kDfuFlagWithoutApplication = 2;  // a recovery: the target has no app

// ROVA_EVT_DFU_MILESTONE codes of the receiver protocols ...
inline constexpr uint32_t kMilestoneProgramming = 1;
inline constexpr uint32_t kMilestoneImageWritten = 3;
inline constexpr uint32_t kMilestoneInitializing = 5;
inline constexpr uint32_t kMilestoneErasing = 6;
inline constexpr uint32_t kMilestoneFinishing = 8;
// ... and of the wireless protocol.
inline constexpr uint32_t kMilestoneWirelessStarting = 0;
inline constexpr uint32_t kMilestoneWirelessInUpdateMode = 2;
inline constexpr uint32_t kMilestoneWirelessSending = 10;
inline constexpr uint32_t kMilestoneWirelessSent = 3;
inline constexpr uint32_t kMilestoneWirelessDone = 4;

class DFUProtocol {
 public:
  DFUProtocol(DFUController& controller, uint32_t flags);
  virtual ~DFUProtocol();
  DFUProtocol(const DFUProtocol&) = delete;
  DFUProtocol& operator=(const DFUProtocol&) = delete;

  // The steps of a job. Each returns a status code (ROVASTATUS).
  virtual ROVASTATUS Initialize() = 0;
  virtual ROVASTATUS Program(FirmwarePackage& package) = 0;
  virtual ROVASTATUS Finish() = 0;
  // Undoes what can be undone after a failure; returns `code` unchanged.
  virtual ROVASTATUS Abort(ROVASTATUS code) = 0;
  // The firmware version of the target as the protocol reads it, and the handle to use.
  virtual ROVASTATUS ReadDeviceIdentity(FirmwareVersion& version, ROVA_HANDLE& handle) = 0;

  // The package the job will program, known before Initialize: a protocol checks the image
  // as far as it can before it changes anything on the device. 0, or 11 for an image it
  // cannot program.
  virtual ROVASTATUS SetPackage(const FirmwarePackage& package);

  // The name in the statistics ("DFU Receiver", "DFU Lite 1").
  virtual const char* TestName() const = 0;

  uint32_t flags = 0;
  ROVA_HANDLE eventHandle = 0;       // named in milestone events
  ROVA_HANDLE receiverHandle = 0;    // the receiver in application mode; 0 when none
  ROVA_HANDLE bootloaderHandle = 0;  // the device in its bootloader, once known
  MemoryWindow window;

 protected:
  Engine& engine() const;
  void Milestone(uint32_t code);
  // Progress goes to the receiver when the job has one, else to the device flashed.
  void Progress(int percent);
  virtual ROVA_HANDLE ProgressHandle() const;
  bool Stopping() const;

  DFUController& controller_;
  const FirmwarePackage* package_ = nullptr;
};

// The bootloader family: a receiver asked into its bootloader (or found there) and flashed
// over the bootloader's own HID collection.
class DFUHostToReceiver : public DFUProtocol {
 public:
  using DFUProtocol::DFUProtocol;
  const char* TestName() const override { return "DFU Receiver"; }
};

// The wireless family: a paired device flashed through its receiver's radio.
class DFUReceiverToDevice : public DFUProtocol {
 public:
  using DFUProtocol::DFUProtocol;
  const char* TestName() const override { return "DFU Lite 1"; }
  // The paired device (0: none) and the receiver it is reached through.
  ROVA_HANDLE deviceHandle = 0;
  ROVA_HANDLE carrierHandle = 0;
};

}  // namespace engine
