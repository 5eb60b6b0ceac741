// The DFU controller: runs at most one firmware update job at a time on its worker thread,
// keeps every device's DFU status current (DFUStatusThread) and watches the firmware folder.
//
// A job is an operation on one device handle: prepare the target and choose its protocol,
// load the package, drive the protocol (Initialize, Program, Finish, or Abort on failure),
// and publish the outcome as a DFU status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/device.h"
#include "engine/dfu_hooks.h"
#include "engine/dfu_protocol.h"
#include "engine/firmware_package.h"
#include "engine/firmware_repository.h"
#include "engine/signal.h"
#include "engine/timing.h"

namespace engine {

class DFUStatusThread;

// One update job.
struct DfuJob {
  DfuOperation operation = kDfuForcedReceiver;
  ROVA_HANDLE handle = 0;
  ROVA_DEVICE_INFO info{};  // the target's record, taken at start and refreshed by preparing
  FirmwarePackage package;
  std::unique_ptr<DFUProtocol> protocol;
  bool forced = false;
  std::string forcedPath;  // UTF-8
  // The target's link events (wireless jobs): ids 3 and 7 of the controller.
  std::shared_ptr<Signal> linkUp;
  std::shared_ptr<Signal> linkLost;
  // A recovery search through the receiver found this device (op 4); deleted at the end.
  ROVA_HANDLE recovered = 0;
};

// Wireless update settings in force (defaults, then what packages set).
struct WirelessSettings {
  uint32_t maxSinglePacketAttempts = 0;
  std::chrono::milliseconds crcWait{5000};
  std::chrono::milliseconds pingDelay{500};
  std::chrono::milliseconds dfuAckWait{20000};
  std::chrono::milliseconds totalAcceptableDelay{5000};
};

class DFUController final : public DfuHooks {
 public:
  // Ids of the controller's events.
  enum EventId : int {
    kEvtAbort = 1,              // the running job must end
    kEvtShutdown = 2,           // the controller goes away: every wait ends
    kEvtLinkUp = 3,             // the job's target device is linked (per job)
    kEvtRefresh = 4,            // a status refresh was asked for
    kEvtRecoveryFound = 5,      // the receiver's recovery search found a device
    kEvtBootloaderArrived = 6,  // a bootloader device arrived while a receiver update pends
    kEvtLinkLost = 7,           // the job's target device lost its link (per job)
  };
  static constexpr int kWaitTimeout = 258;

  struct Options {
    // The firmware folder; std::nullopt: "Firmware" beside the program, else the setting.
    std::optional<std::string> firmwareDirectory;
    // The repository; nullptr: the firmware folder's.
    std::unique_ptr<FirmwareRepository> repository;
  };

  DFUController(Engine& engine, Options options);
  ~DFUController() override;  // Shutdown()

  // ---- DfuHooks ----
  bool Busy() const override { return busy_; }
  ROVASTATUS AwaitIdle() override;
  void RequestRefresh() override;
  void SignalRecoveryFound() override { SignalEvent(kEvtRecoveryFound); }
  void SignalBootloaderArrived() override { SignalEvent(kEvtBootloaderArrived); }
  // 0 when the job's thread started, 14 while another job runs (decided atomically, so two
  // racing calls never both start one), 2 for an unknown handle, 11.
  ROVASTATUS StartJob(ROVA_HANDLE handle, DfuOperation operation,
                      const std::u16string& firmwarePath) override;
  // Stops the running job (its protocol is told to stop and ends its current step), waits for
  // the worker and the status thread; nothing they use is freed before they have ended.
  void Shutdown() override;
  void EngineStarted() override;

  // ---- For protocols and the status thread ----
  Engine& engine() const { return engine_; }
  const Timing& timing() const;
  void SignalEvent(int id);
  // The event of an id; nullptr for an id without one (3 and 7 outside a wireless job).
  Signal* EventOf(int id);
  // Waits for one of the events: the position of the signalled one in `ids`, or 258 on
  // time-out. An id without an event (3 and 7 outside a wireless job) is never signalled.
  int Wait(std::chrono::milliseconds timeout, std::initializer_list<int> ids);
  // Set while the running job must end; protocols pass it to every wait.
  Signal& StopSignal() { return abort_; }
  bool Stopping() const { return abort_.isSet(); }

  std::chrono::milliseconds UsbEnumerationWait() const;
  void SetUsbEnumerationWait(std::chrono::milliseconds wait);
  WirelessSettings Wireless() const;
  // Takes the overrides a package sets; they stay in force for later jobs.
  void ApplyWirelessOverrides(const ProtocolOverrides& overrides);

  FirmwareRepository& Repository() { return *repository_; }
  const std::string& FirmwareDirectory() const { return firmwareDirectory_; }

  // The status refresh (run by DFUStatusThread): every device's firmware judged against the
  // repository. Ends early, leaving the rest for later, when a job starts meanwhile.
  // False when it ended early.
  bool RefreshStatus();

  // The job that ran last (tests; only while no job runs).
  const DfuJob* LastJob() const { return job_.get(); }

 private:
  // With idleMutex_ held: waits for a job whose end is reported to finish tidying up, unless
  // the caller must not wait (an event callback, the worker itself). True when no job runs.
  bool WaitForEndingJob(std::unique_lock<std::mutex>& idle, const char* waiter);
  void Worker(DfuJob* job);
  ROVASTATUS Prepare(DfuJob& job);
  // Finds the target, reports it in progress and chooses its protocol (the part every
  // preparation shares); `missing` is the answer for a target that is gone.
  ROVASTATUS PrepareTarget(DfuJob& job, ROVASTATUS missing, DeviceRef& ref);
  ROVASTATUS PrepareForced(DfuJob& job);
  ROVASTATUS PrepareFromRepository(DfuJob& job);
  ROVASTATUS PrepareRecovery(DfuJob& job);
  ROVASTATUS LoadPackage(DfuJob& job);
  ROVASTATUS RunProtocol(DfuJob& job);
  void MapOutcome(DfuJob& job, ROVASTATUS status);
  void MarkReceiverUpdate(CDevice& device, const ROVA_DEVICE_INFO& info, ROVA_HANDLE handle);

  void RefreshDevice(CDevice& device);

  Engine& engine_;
  std::string firmwareDirectory_;
  std::unique_ptr<FirmwareRepository> repository_;

  std::atomic<bool> busy_{false};
  // The job's end is reported and its worker is tidying up: a caller told of the end may
  // start the next job at once, and waits for that worker instead of being refused.
  bool ending_ = false;  // guarded by idleMutex_
  std::mutex idleMutex_;
  std::condition_variable idle_;
  std::thread::id workerId_;  // guarded by idleMutex_
  std::mutex jobMutex_;       // the worker thread object and the job record
  std::thread worker_;
  std::unique_ptr<DfuJob> job_;
  bool shutDown_ = false;  // guarded by jobMutex_

  // Events by id. Abort and shutdown stay set once set (every wait of every thread must see
  // them); the others are consumed by the wait that sees them.
  Signal abort_{true};
  Signal shutdown_{true};
  Signal refresh_{false};
  Signal recoveryFound_{false};
  Signal bootloaderArrived_{false};
  std::mutex linkMutex_;
  std::shared_ptr<Signal> linkUp_;
  std::shared_ptr<Signal> linkLost_;

  mutable std::mutex settingsMutex_;
  std::chrono::milliseconds usbEnumerationWait_;
  WirelessSettings wireless_;

  std::mutex refreshMutex_;  // one refresh at a time, and never beside a job's start
  std::unique_ptr<DFUStatusThread> statusThread_;
};

}  // namespace engine
