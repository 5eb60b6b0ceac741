// What the rest of the engine asks of the DFU controller (the update jobs, their worker and
// the status refresh). Engine::Engine makes it with MakeDfuController.
#pragma once

#include <memory>
#include <string>

#include "engine/rova_api.h"

namespace engine {

class Engine;

// Operations of an update job.
enum DfuOperation : int {
  kDfuUpdateWireless = 0,
  kDfuUpdateReceiver = 1,
  kDfuRecoverReceiver = 2,
  kDfuRecoverWireless = 3,
  kDfuRecoverAny = 4,
  kDfuForcedWireless = 5,
  kDfuForcedReceiver = 6,
  kDfuResetToOldest = 7,
};

class DfuHooks {
 public:
  virtual ~DfuHooks() = default;
  // True while a job runs; the API then refuses unpairing and lock changes.
  virtual bool Busy() const = 0;
  // Whether a call that would disturb a job (unpairing, the pairing lock) may go ahead: 0, or
  // 14 while a job runs. A job whose end is already reported is only tidying up: the host's
  // own thread waits for it, but a caller inside an event callback (or the job's worker) is
  // refused at once, as it must never wait for an engine thread.
  virtual ROVASTATUS AwaitIdle() { return Busy() ? ROVA_DFU_IN_PROGRESS : ROVA_SUCCESS; }
  // Asks for a refresh of every device's DFU status (ignored until the first enumeration is
  // complete).
  virtual void RequestRefresh() = 0;
  // A receiver's recovery search found the device it looked for.
  virtual void SignalRecoveryFound() = 0;
  // A bootloader-mode device arrived while a receiver update was pending.
  virtual void SignalBootloaderArrived() = 0;
  // Starts a job on its own thread: 0, 14 while another runs, 2 for an unknown handle, 11.
  // A job whose end is reported is waited for as AwaitIdle() does.
  virtual ROVASTATUS StartJob(ROVA_HANDLE handle, DfuOperation operation,
                              const std::u16string& firmwarePath) = 0;
  // Ends a running job at engine teardown.
  virtual void Shutdown() {}
  // The engine has started (before its first enumeration): the status refresh and the
  // firmware folder's watch begin.
  virtual void EngineStarted() {}
};

std::unique_ptr<DfuHooks> MakeDfuController(Engine& engine);

}  // namespace engine
