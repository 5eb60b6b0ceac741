/*
 * Runs one firmware update job at a time on a worker thread and keeps each device's DFU status
 * current. StartJob claims the busy flag, copies the target's record and starts Worker, which
 * prepares (forced, repository or recovery path choosing protocol and package), loads the package,
 * runs the protocol, then MapOutcome writes the resulting status into the records involved and
 * sends the events. busy_ and ending_ under idleMutex_, with idle_, let a new caller wait for the
 * tidying up. linkMutex_ guards the per-job link signals, settingsMutex_ the timing settings, and
 * refreshMutex_ keeps a status refresh from overlapping the start of a job.
 */
#include "engine/dfu_controller.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/dfu_lite1.h"
#include "engine/dfu_protocol_table.h"
#include "engine/dfu_status_thread.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/receiver.h"
#include "engine/text.h"
#include "engine/update_launcher.h"
#include "engine/wireless_device.h"

namespace engine {

namespace {

// How a job's outcome becomes a DFU status: the columns of the outcomes 0, 4 (no firmware
// update), 7 (low battery), 13 (critical) and every other one.
enum class Mapping { A, B, C, D, E };

// Only a reset to the oldest firmware depends on the target: receivers and bootloaders take column
// A, any other device column C.
Mapping MappingOf(const DfuJob& job) {
  switch (job.operation) {
    case kDfuUpdateReceiver:
    case kDfuForcedReceiver:
      return Mapping::A;
    case kDfuRecoverReceiver:
      return Mapping::B;
    case kDfuRecoverWireless:
      return Mapping::D;
    case kDfuRecoverAny:
      return Mapping::E;
    case kDfuResetToOldest:
      return job.info.DevType == ROVA_DEVTYPE_RECEIVER ||
                     job.info.DevType == ROVA_DEVTYPE_BOOTLOADER
                 ? Mapping::A
                 : Mapping::C;
    case kDfuUpdateWireless:
    case kDfuForcedWireless:
    default:
      return Mapping::C;
  }
}

// Examples: a low battery is FAILED under A or B but AVAILABLE under C; no firmware update is
// UPTODATE under A or C but NORECOVERY under B, D or E.
int32_t DfuStatusOf(Mapping mapping, ROVASTATUS status) {
  switch (status) {
    case ROVA_SUCCESS:
      return ROVA_DFU_STATUS_DONE;
    case ROVA_NO_FW_UPDATE:
      return mapping == Mapping::A || mapping == Mapping::C ? ROVA_DFU_STATUS_UPTODATE
                                                            : ROVA_DFU_STATUS_NORECOVERY;
    case ROVA_LOW_BATTERY:
      return mapping == Mapping::A || mapping == Mapping::B ? ROVA_DFU_STATUS_FAILED
                                                            : ROVA_DFU_STATUS_AVAILABLE;
    case ROVA_CRITICAL_ERROR:
      return ROVA_DFU_STATUS_CRITICAL;
    default:
      return ROVA_DFU_STATUS_FAILED;
  }
}

bool IsBootloaderFamily(const ROVA_DEVICE_INFO& info) {
  return info.DevType == ROVA_DEVTYPE_RECEIVER || info.DevType == ROVA_DEVTYPE_BOOTLOADER;
}

// The minimum software version is rendered as "major,minor,build", for example "1,2,3".
std::string PackageDescription(const FirmwarePackage& p) {
  return format(
      "Version[%s], Size[%d], File[%s], SWVersion[%s]", p.name().c_str(),
      static_cast<int>(p.image.size()), p.imagePath.c_str(),
      format("%d,%d,%d", p.minSoftware.major, p.minSoftware.minor, p.minSoftware.build).c_str());
}

}  // namespace

// Options may supply the firmware directory and the repository; otherwise the default directory
// and a file-system repository over it are used.
DFUController::DFUController(Engine& engine, Options options)
    : engine_(engine),
      firmwareDirectory_(options.firmwareDirectory ? *options.firmwareDirectory
                                                   : firmwareDirectory()),
      repository_(options.repository ? std::move(options.repository)
                                     : std::make_unique<FSRepository>(firmwareDirectory_)),
      usbEnumerationWait_(engine.timing().usbEnumerationWait) {
  // The wireless settings start from the engine's timing; ApplyWirelessOverrides may replace
  // single values later.
  const Timing& t = engine.timing();
  wireless_.maxSinglePacketAttempts = t.maxSinglePacketAttempts;
  wireless_.crcWait = t.crcWait;
  wireless_.pingDelay = t.pingDelay;
  wireless_.dfuAckWait = t.dfuAckWait;
  wireless_.totalAcceptableDelay = t.totalAcceptableDelay;
  // The status thread is created here but only started in EngineStarted.
  statusThread_ = std::make_unique<DFUStatusThread>(*this);
}

DFUController::~DFUController() {
  // Shutdown returns at once when it already ran, so an earlier explicit call is not repeated.
  Shutdown();
}

const Timing& DFUController::timing() const {
  return engine_.timing();
}

void DFUController::EngineStarted() {
  StartUpdateLauncher(kLauncherProductSoftware, "");
  // A failed start is logged with the literal code 0 and the controller carries on without the
  // status thread.
  if (!statusThread_->Start()) {
    Log(kLogError, "DFU Status thread failed to start, error code [%d]", 0);
  }
}

// ---- Events ----

Signal* DFUController::EventOf(int id) {
  // Link signals exist only while a job's target supplied them; otherwise the pointer is null and
  // SignalEvent does nothing.
  switch (id) {
    case kEvtAbort:
      return &abort_;
    case kEvtShutdown:
      return &shutdown_;
    case kEvtRefresh:
      return &refresh_;
    case kEvtRecoveryFound:
      return &recoveryFound_;
    case kEvtBootloaderArrived:
      return &bootloaderArrived_;
    case kEvtLinkUp:
    case kEvtLinkLost: {
      std::lock_guard lock(linkMutex_);
      return (id == kEvtLinkUp ? linkUp_ : linkLost_).get();
    }
    default:
      return nullptr;
  }
}

void DFUController::SignalEvent(int id) {
  if (Signal* s = EventOf(id)) s->set();
}

// The result is the position of the signalled event within ids, not its id: waiting on {kEvtAbort,
// kEvtLinkUp} answers 1 when the link comes up.
int DFUController::Wait(std::chrono::milliseconds timeout, std::initializer_list<int> ids) {
  // The per-job link signals are held for the wait, so a job's end cannot free them under it.
  std::shared_ptr<Signal> up, lost;
  {
    std::lock_guard lock(linkMutex_);
    up = linkUp_;
    lost = linkLost_;
  }
  std::vector<Signal*> signals;
  for (int id : ids) {
    if (id == kEvtLinkUp) {
      signals.push_back(up.get());
    } else if (id == kEvtLinkLost) {
      signals.push_back(lost.get());
    } else {
      signals.push_back(EventOf(id));
    }
  }
  // With no signal to wait on, the call answers a timeout at once instead of sleeping for the
  // whole timeout.
  if (std::all_of(signals.begin(), signals.end(), [](Signal* s) { return s == nullptr; })) {
    return kWaitTimeout;
  }
  const auto which = WaitAny(std::span<Signal* const>(signals), timeout);
  return which ? static_cast<int>(*which) : kWaitTimeout;
}

void DFUController::RequestRefresh() {
  // Before enumeration is complete, a refresh request is dropped.
  if (engine_.Devices().EnumerationComplete()) refresh_.set();
}

// ---- Settings in force ----

std::chrono::milliseconds DFUController::UsbEnumerationWait() const {
  std::lock_guard lock(settingsMutex_);
  return usbEnumerationWait_;
}

void DFUController::SetUsbEnumerationWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(settingsMutex_);
  usbEnumerationWait_ = wait;
}

WirelessSettings DFUController::Wireless() const {
  std::lock_guard lock(settingsMutex_);
  return wireless_;
}

void DFUController::ApplyWirelessOverrides(const ProtocolOverrides& o) {
  std::lock_guard lock(settingsMutex_);
  using ms = std::chrono::milliseconds;
  // A zero override keeps the current value, so only the fields the protocol table sets change.
  if (o.maxSinglePacketAttempts != 0) wireless_.maxSinglePacketAttempts = o.maxSinglePacketAttempts;
  if (o.maxTimeRequiredForCrcMs != 0) wireless_.crcWait = ms(o.maxTimeRequiredForCrcMs);
  if (o.pingDelayMs != 0) wireless_.pingDelay = ms(o.pingDelayMs);
  if (o.maxDfuAckTimeMs != 0) wireless_.dfuAckWait = ms(o.maxDfuAckTimeMs);
  if (o.totalAcceptableDelayMs != 0) wireless_.totalAcceptableDelay = ms(o.totalAcceptableDelayMs);
}

// ---- Jobs ----

ROVASTATUS DFUController::StartJob(ROVA_HANDLE handle, DfuOperation operation,
                                   const std::u16string& firmwarePath) {
  {
    // The call that finds the controller idle is the one that starts the job: two callers
    // racing here cannot both see it idle.
    std::unique_lock idle(idleMutex_);
    // This may block while the last job tidies up; a caller refused there still reaches the
    // exchange and sees busy.
    WaitForEndingJob(idle, "the new one");
    if (busy_.exchange(true)) return ROVA_DFU_IN_PROGRESS;
  }
  std::lock_guard lock(jobMutex_);
  // A claim made after Shutdown is given back before returning.
  if (shutDown_) {
    busy_ = false;
    return ROVA_RESOURCE_ERROR;
  }
  // The last job's worker has finished its work (busy was clear); let it end.
  if (worker_.joinable()) worker_.join();
  job_.reset();
  auto job = std::make_unique<DfuJob>();
  if (!engine_.Devices().GetDeviceInfo(handle, job->info)) {
    busy_ = false;
    return ROVA_INVALID_HANDLE;
  }
  job->operation = operation;
  job->handle = handle;
  job->forced = operation == kDfuForcedReceiver || operation == kDfuForcedWireless;
  job->forcedPath = toUtf8(firmwarePath);
  // Cleared before the worker starts, so an abort set for the last job does not end this one.
  abort_.reset();
  DfuJob* raw = job.get();
  job_ = std::move(job);
  try {
    // workerId_ is assigned under idleMutex_, the lock WaitForEndingJob reads it under, so a
    // caller checking whether it is the worker sees the new id.
    std::lock_guard idle(idleMutex_);
    worker_ = std::thread([this, raw] { Worker(raw); });
    workerId_ = worker_.get_id();
  } catch (const std::system_error& e) {
    Log(kLogError, ":: DFU :: DFU thread failed to start, error code [%d]", e.code().value());
    job_.reset();
    busy_ = false;
    return ROVA_RESOURCE_ERROR;
  }
  return ROVA_SUCCESS;
}

// Answers true when no job holds the controller. A running job that is not ending makes it answer
// false without waiting; an ending one is waited for unless the caller is the worker or inside an
// event callback.
bool DFUController::WaitForEndingJob(std::unique_lock<std::mutex>& idle, const char* waiter) {
  if (busy_ && ending_) {
    // A host that acts as soon as it hears of the end waits for the tidying up rather than
    // being refused as if a job were running. A caller that the worker may be waiting for
    // (it runs the host's callback) or the worker itself cannot wait: refused at once.
    if (std::this_thread::get_id() == workerId_ || EventDispatcher::InCallback()) {
      Log(kLogVerbose, "DFU: the last job is ending; %s is refused from an event callback", waiter);
      return false;
    }
    Log(kLogVerbose, "DFU: the last job is ending; %s waits for it", waiter);
    // Worker clears ending_ together with busy_, so after this wait the controller is normally
    // idle, though another caller may claim it before this one reruns.
    idle_.wait(idle, [this] { return !ending_; });
  }
  return !busy_;
}

ROVASTATUS DFUController::AwaitIdle() {
  std::unique_lock idle(idleMutex_);
  return WaitForEndingJob(idle, "the call") ? ROVA_SUCCESS : ROVA_DFU_IN_PROGRESS;
}

void DFUController::Shutdown() {
  std::thread worker;
  {
    std::lock_guard lock(jobMutex_);
    if (shutDown_) return;
    shutDown_ = true;
    // The worker is moved out under the lock, so it is joined without holding jobMutex_, and any
    // later StartJob sees shutDown_.
    worker = std::move(worker_);
  }
  Log(kLogVerbose, "Destroying DFU Controller");
  if (busy_) {
    // The job's protocol sees the abort at its next step or wait and ends the job; the
    // worker, not this thread, undoes what it started, so nothing is used by two threads.
    Log(kLogWarning, "DFU Thread still running, following emergency procedure");
  }
  abort_.set();
  shutdown_.set();
  if (worker.joinable()) {
    worker.join();
    Log(kLogVerbose, "DFU Thread should be ended");
  }
  // The status thread is stopped after the worker has ended.
  statusThread_->Stop();
}

void DFUController::Worker(DfuJob* jobPtr) {
  DfuJob& job = *jobPtr;
  // A status refresh under way sees the job and stops at its next device; wait for that,
  // so that it sends the target nothing while the job works on it.
  { std::lock_guard refresh(refreshMutex_); }
  ROVASTATUS status = Prepare(job);
  if (status == ROVA_SUCCESS) {
    Log(kLogEvent, "DFU Setup: FROM FW[%s] BL[%s] TO FW[%s]", recordText(job.info.FW).c_str(),
        recordText(job.info.BL).c_str(), recordText(job.info.NextFW).c_str());
    status = LoadPackage(job);
    if (status == ROVA_SUCCESS) status = RunProtocol(job);
  }
  {
    std::lock_guard idle(idleMutex_);
    ending_ = true;  // from the outcome's events on, the host may start the next job
  }
  // The outcome's events go out while busy_ is still set, so a status refresh cannot start
  // meanwhile.
  MapOutcome(job, status);
  {
    std::lock_guard lock(linkMutex_);
    // Waiters in Wait keep their own copies, so dropping these does not free signals under them.
    linkUp_.reset();
    linkLost_.reset();
  }
  {
    std::lock_guard idle(idleMutex_);
    busy_ = false;
    ending_ = false;
  }
  // All waiters in WaitForEndingJob wake once both flags are clear.
  idle_.notify_all();
  Log(kLogEvent, "DFU Thread has finished with ROVASTATUS=%s", Rova_ErrorToString(status));
  // A refresh or a folder change that came during the job is handled now.
  statusThread_->JobEnded();
}

ROVASTATUS DFUController::LoadPackage(DfuJob& job) {
  // Forced jobs load the image from the caller's path, whatever the preparation left in the
  // package.
  if (job.forced) job.package.imagePath = job.forcedPath;
  if (repository_->loadImage(job.package) != ROVA_SUCCESS) {
    Log(kLogError, ":: DFU :: Firmware package could not be read");
    return ROVA_RESOURCE_ERROR;
  }
  // This happens when a receiver recovery went on without a protocol.
  if (!job.protocol) return ROVA_INVALID_HANDLE;
  // The image is checked before the device is touched; nothing needs undoing when it fails.
  const ROVASTATUS checked = job.protocol->SetPackage(job.package);
  if (checked != ROVA_SUCCESS) Log(kLogError, ":: DFU :: Firmware package could not be read");
  return checked;
}

ROVASTATUS DFUController::RunProtocol(DfuJob& job) {
  DFUProtocol& protocol = *job.protocol;
  EngineLog::instance().setPendingJob(
      format("Op[%d],FWPackage[%s], DevInfo[%s]", static_cast<int>(job.operation),
             PackageDescription(job.package).c_str(), DumpDeviceRecord(job.info).c_str()));
  // Each step runs only if the one before succeeded; any failure goes to Abort, whose answer
  // becomes the job's outcome.
  ROVASTATUS status = protocol.Initialize();
  if (status == ROVA_SUCCESS) status = protocol.Program(job.package);
  if (status == ROVA_SUCCESS) status = protocol.Finish();
  if (status != ROVA_SUCCESS) status = protocol.Abort(status);
  // The job description is kept in the log only while the protocol runs.
  EngineLog::instance().setPendingJob(std::nullopt);
  return status;
}

// ---- Preparations ----

ROVASTATUS DFUController::Prepare(DfuJob& job) {
  switch (job.operation) {
    case kDfuForcedReceiver:
    case kDfuForcedWireless:
      return PrepareForced(job);
    case kDfuUpdateWireless:
    case kDfuUpdateReceiver:
    case kDfuResetToOldest:
      return PrepareFromRepository(job);
    case kDfuRecoverReceiver:
    case kDfuRecoverWireless:
    case kDfuRecoverAny:
      return PrepareRecovery(job);
  }
  // An operation outside the switch ends the job as not supported.
  return ROVA_NOT_SUPPORTED;
}

// The target is marked in progress, in its record and by an event, before a protocol is chosen, so
// a later failure here still leaves it to MapOutcome, which resets the target's status.
ROVASTATUS DFUController::PrepareTarget(DfuJob& job, ROVASTATUS missing, DeviceRef& ref) {
  ref = engine_.Devices().Find(job.handle);
  if (!ref) return missing;
  engine_.Dispatcher().Send(job.handle, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_INPROGRESS);
  ref->UpdateInfo([](ROVA_DEVICE_INFO& r) { r.DFUStatus = ROVA_DFU_STATUS_INPROGRESS; });
  job.info = ref->Info();
  const DfuProtocolEntry entry = SelectDfuProtocol(job.info);
  uint32_t flags = job.forced ? kDfuFlagForced : 0;
  if (job.operation == kDfuRecoverReceiver || job.operation == kDfuRecoverWireless ||
      job.operation == kDfuRecoverAny) {
    flags |= kDfuFlagWithoutApplication;
  }
  // Recovery operations ask the protocol to work without the device's application running.
  job.protocol = MakeDfuProtocol(entry.kind, *this, flags);
  if (!job.protocol) {
    Log(kLogError, ":: DFU :: No protocol available for the device");
    return ROVA_NOT_SUPPORTED;
  }
  DFUProtocol& p = *job.protocol;
  if (auto* wireless = dynamic_cast<DFUReceiverToDevice*>(&p)) {
    wireless->deviceHandle = job.handle;
    // A device with Parent 0 is its own carrier.
    wireless->carrierHandle = job.info.Parent != 0 ? job.info.Parent : job.handle;
    // During a recovery the device's own handle may not answer, so events are reported on the
    // carrier.
    p.eventHandle = (flags & kDfuFlagWithoutApplication) ? wireless->carrierHandle : job.handle;
    if (auto* device = ref.as<CWirelessDevice>()) {
      std::lock_guard lock(linkMutex_);
      // The signals go both to the controller, for Wait, and to the job.
      linkUp_ = device->LinkUpSignal();
      linkLost_ = device->LinkLostSignal();
      job.linkUp = linkUp_;
      job.linkLost = linkLost_;
    }
  } else if (job.info.DevType == ROVA_DEVTYPE_BOOTLOADER) {
    p.bootloaderHandle = job.handle;
    p.eventHandle = job.handle;
  } else {
    p.receiverHandle = job.handle;
    p.eventHandle = job.handle;
  }
  return ROVA_SUCCESS;
}

// A receiver's model is recorded as pending; a bootloader-mode target is already there and only
// gets the in-DFU and being-updated marks.
void DFUController::MarkReceiverUpdate(CDevice& device, const ROVA_DEVICE_INFO& info,
                                       ROVA_HANDLE handle) {
  // The receiver leaves for its bootloader during the job: its removal is held back until
  // the job ends, and its bootloader's arrival is awaited.
  if (info.DevType != ROVA_DEVTYPE_BOOTLOADER) {
    // MapOutcome clears the mark by passing 0, so a model of 0 is stored as 1 to still count as
    // set.
    engine_.Devices().SetPendingReceiverUpdate(info.ModelID != 0 ? info.ModelID : 1,
                                               device.UsbPort());
  }
  device.SetInDfu(true);
  engine_.Devices().SetDeviceBeingUpdated(handle);
}

ROVASTATUS DFUController::PrepareForced(DfuJob& job) {
  DeviceRef ref;
  const bool receiver = job.operation == kDfuForcedReceiver;
  // A missing receiver answers invalid handle, a missing wireless device a device error.
  const ROVASTATUS found =
      PrepareTarget(job, receiver ? ROVA_INVALID_HANDLE : ROVA_DEVICE_ERROR, ref);
  if (found != ROVA_SUCCESS) return found;
  job.package.imagePath = job.forcedPath;
  if (receiver && IsBootloaderFamily(job.info)) {
    MarkReceiverUpdate(*ref, job.info, job.handle);
  } else {
    ref->SetInDfu(true);
  }
  return ROVA_SUCCESS;
}

ROVASTATUS DFUController::PrepareFromRepository(DfuJob& job) {
  const bool wireless = job.operation == kDfuUpdateWireless;
  DeviceRef ref;
  const ROVASTATUS found =
      PrepareTarget(job, wireless ? ROVA_DEVICE_ERROR : ROVA_INVALID_HANDLE, ref);
  if (found != ROVA_SUCCESS) return found;
  // The firmware is read fresh from the device; a number still 0 afterwards means the read failed
  // and the job ends.
  ref->ReadFirmwareInfo();
  // The pause ends early when the job is aborted.
  if (wireless) SleepUnless(&abort_, timing().wirelessReadPause);
  if (ref->FirmwareNumber() == 0) {
    static constexpr const char* kWho[] = {"PrepareWirelessDFU", "PrepareReceiverDFU",
                                           "PrepareResetToOldestDFU"};
    // Wireless gives 0, a receiver update 1, a reset to the oldest 2.
    const int who = wireless ? 0 : job.operation == kDfuUpdateReceiver ? 1 : 2;
    Log(kLogError, "%s:: DFU :: The firmware version cannot be read", kWho[who]);
    return ROVA_RESOURCE_ERROR;
  }
  job.info = ref->Info();
  // A wireless device must be active on its radio to be updated.
  if (wireless && job.info.RadioStatus != ROVA_ACTIVE) return ROVA_DEVICE_ERROR;
  const DeviceFirmware device{FirmwareVersionOf(job.info), ref->HardwareRevision()};
  const bool oldest = job.operation == kDfuResetToOldest;
  std::optional<FirmwarePackage> package = repository_->findPackage(
      device, oldest ? PackageSelection::NewestOlder : PackageSelection::NewestNewer);
  if (!package) {
    if (!oldest) {
      Log(kLogWarning, "There are not newer firmware available for the device");
    } else if (IsBootloaderFamily(job.info)) {
      Log(kLogWarning, ":: DFU :: There is not a firmware available for the device");
    }
    return ROVA_NO_FW_UPDATE;
  }
  job.package = std::move(*package);
  // The record's NextFW names the package chosen before the target is marked.
  ref->StoreNextFirmware(job.package.name());
  job.info = ref->Info();
  if (IsBootloaderFamily(job.info)) {
    MarkReceiverUpdate(*ref, job.info, job.handle);
  } else {
    ref->SetInDfu(true);
  }
  return ROVA_SUCCESS;
}

ROVASTATUS DFUController::PrepareRecovery(DfuJob& job) {
  DeviceRef ref;
  const ROVASTATUS missing =
      job.operation == kDfuRecoverReceiver ? ROVA_INVALID_HANDLE : ROVA_DEVICE_ERROR;
  const ROVASTATUS found = PrepareTarget(job, missing, ref);
  if (found != ROVA_SUCCESS) return found;
  // The reference is dropped so that a deletion of the target during the identity reads is not
  // kept waiting by it.
  ref = DeviceRef();

  // The protocols to ask, in order: the target's own, then (op 4, on a receiver that
  // updates its paired devices) the wireless protocol looking for a device in update mode.
  std::vector<std::unique_ptr<DFUProtocol>> candidates;
  // The target's own protocol is tried first, so a lone candidate keeps the usual behaviour.
  if (job.protocol) candidates.push_back(std::move(job.protocol));
  if (job.operation == kDfuRecoverAny && job.info.DevType == ROVA_DEVTYPE_RECEIVER &&
      ReceiverProtocol(FirmwareNumberOf(job.info)).updatesPairedDevices) {
    auto lite = std::make_unique<CDFULite1>(*this, kDfuFlagWithoutApplication);
    lite->carrierHandle = job.handle;
    lite->eventHandle = job.handle;
    candidates.push_back(std::move(lite));
  }
  FirmwareVersion identity;
  ROVA_HANDLE target = 0;
  ROVASTATUS read = ROVA_DEVICE_ERROR;
  for (size_t n = 0; n < candidates.size(); ++n) {
    // A successful read fills in the device's version and the handle of the device that answered.
    read = candidates[n]->ReadDeviceIdentity(identity, target);
    if (read == ROVA_SUCCESS) {
      job.protocol = std::move(candidates[n]);
      break;
    }
    if (job.operation == kDfuRecoverAny) {
      Log(kLogWarning, ":: DFU :: Protocol n=%d did not find any device", static_cast<int>(n));
    }
  }
  if (read != ROVA_SUCCESS) {
    if (job.operation == kDfuRecoverAny) {
      Log(kLogError, ":: DFU :: The DUD Infos cannot be read with any supported protocol");
      return ROVA_DEVICE_ERROR;
    }
    Log(kLogError, ":: DFU :: The DUD infos cannot be read");
    // A receiver left in its bootloader: the job goes on and ends at the package load.
    return job.operation == kDfuRecoverReceiver ? ROVA_SUCCESS : ROVA_DEVICE_ERROR;
  }
  // Receiver recovery skips this pause; the others wait unless the job is aborted.
  if (job.operation != kDfuRecoverReceiver) SleepUnless(&abort_, timing().recoveryReadPause);
  if (auto* lite = dynamic_cast<CDFULite1*>(job.protocol.get());
      lite != nullptr && job.operation == kDfuRecoverAny && target != job.handle) {
    job.recovered = target;
    if (DeviceRef device = engine_.Devices().Find(target)) {
      if (auto* w = device.as<CWirelessDevice>()) {
        std::lock_guard lock(linkMutex_);
        linkUp_ = w->LinkUpSignal();
        linkLost_ = w->LinkLostSignal();
      }
    }
  }
  std::optional<FirmwarePackage> package =
      repository_->findPackage(DeviceFirmware{identity, 0}, PackageSelection::NewestNewer);
  if (!package) {
    Log(kLogWarning, ":: DFU :: No firmware available to recover the device");
    // Receiver recovery still goes on: with no package, the job ends at the package load.
    return job.operation == kDfuRecoverReceiver ? ROVA_SUCCESS : ROVA_NO_FW_UPDATE;
  }
  job.package = std::move(*package);
  // A target that has gone meanwhile is not marked, but the preparation still succeeds.
  if (DeviceRef device = engine_.Devices().Find(job.handle)) {
    device->StoreNextFirmware(job.package.name());
    job.info = device->Info();
    if (job.operation == kDfuRecoverReceiver) {
      MarkReceiverUpdate(*device, job.info, job.handle);
    } else {
      device->SetInDfu(true);
    }
  }
  return ROVA_SUCCESS;
}

// ---- Outcome ----

void DFUController::MapOutcome(DfuJob& job, ROVASTATUS status) {
  // Example: a receiver update failing on low battery maps to A and FAILED, adds no protocol
  // handle, and marks only the target.
  const Mapping mapping = MappingOf(job);
  const int32_t dfuStatus = DfuStatusOf(mapping, status);
  std::vector<ROVA_HANDLE> records;
  const DFUProtocol* p = job.protocol.get();
  switch (mapping) {
    case Mapping::A:
      if (p != nullptr && (status == ROVA_SUCCESS || status == ROVA_NO_FW_UPDATE)) {
        records.push_back(p->receiverHandle);
      } else if (p != nullptr && status == ROVA_CRITICAL_ERROR) {
        // A critical failure leaves the device in its bootloader, so that record shows the status.
        records.push_back(p->bootloaderHandle);
      }
      break;
    case Mapping::B:
      if (p != nullptr)
        records.push_back(status == ROVA_SUCCESS ? p->receiverHandle : p->bootloaderHandle);
      break;
    default:
      records.push_back(job.handle);
  }
  // The target itself, when it is still there, never stays "in progress" after its job.
  records.push_back(job.handle);
  // Handles no longer found are skipped; a handle listed twice is simply written twice.
  for (ROVA_HANDLE h : records) {
    if (DeviceRef device = engine_.Devices().Find(h)) {
      device->UpdateInfo([&](ROVA_DEVICE_INFO& r) { r.DFUStatus = dfuStatus; });
      device->SetInDfu(false);
    }
  }
  engine_.Dispatcher().Send(job.handle, ROVA_EVT_DFU_STATUS_CHANGED,
                            static_cast<uint32_t>(dfuStatus));
  if (mapping == Mapping::A || mapping == Mapping::B) {
    CEnumerator& devices = engine_.Devices();
    // Clears the pending receiver update recorded by MarkReceiverUpdate.
    devices.SetPendingReceiverUpdate(0);
    // The device's removal was held back while it was updated; it is reported now, and only
    // if it really left: a receiver that never went into its bootloader is still there,
    // under its handle, and can be updated again.
    if (devices.EndDeviceBeingUpdated()) {
      engine_.Dispatcher().Send(job.handle, ROVA_EVT_DEVICE_REMOVAL, 0);
    }
  }
  // The device found in update mode during an any-device recovery is deleted once the job ends.
  if (mapping == Mapping::E && job.recovered != 0) engine_.Devices().Delete(job.recovered);
}

// ---- Status refresh ----

bool DFUController::RefreshStatus() {
  // Held for the whole pass, so a starting Worker waits until the pass stops.
  std::lock_guard refresh(refreshMutex_);
  for (ROVA_HANDLE handle : engine_.Devices().CollectHandles()) {
    // A false answer means the pass was cut short by a job or shutdown.
    if (busy_ || shutdown_.isSet()) return false;
    // The handles are a snapshot; a device gone since is skipped.
    if (DeviceRef device = engine_.Devices().Find(handle)) RefreshDevice(*device);
  }
  Log(kLogVerbose, "DFU status refresh done");
  return true;
}

void DFUController::RefreshDevice(CDevice& device) {
  // A device under a running job keeps its status.
  if (device.Info().DFUStatus == ROVA_DFU_STATUS_INPROGRESS) return;
  device.ReadFirmwareInfo();
  if (device.FirmwareNumber() == 0) return;  // not read: its status stays
  const ROVA_DEVICE_INFO info = device.Info();
  const FirmwareOffer offer = judgeFirmware(
      *repository_, DeviceFirmware{FirmwareVersionOf(info), device.HardwareRevision()});
  // An unknown judgement leaves the stored status and offer as they are.
  if (offer.dfuStatus == ROVA_DFU_STATUS_UNKNOWN) return;
  // The launcher starts only when the offered name changed, with the kind word appended, for
  // example "rcv" for type 0.
  if (device.StoreNextFirmware(offer.nextFirmware)) {
    StartUpdateLauncher(std::string(kLauncherProductFirmware) + KindWord(info.DevType),
                        offer.nextFirmware);
  }
  // The event is sent only when the status actually changes.
  if (info.DFUStatus != offer.dfuStatus) {
    device.UpdateInfo([&](ROVA_DEVICE_INFO& r) { r.DFUStatus = offer.dfuStatus; });
    engine_.Dispatcher().Send(device.Handle(), ROVA_EVT_DFU_STATUS_CHANGED,
                              static_cast<uint32_t>(offer.dfuStatus));
  }
}

// ---- Creation ----

std::unique_ptr<DfuHooks> MakeDfuController(Engine& engine) {
  // Default options: the standard firmware directory with a file-system repository.
  return std::make_unique<DFUController>(engine, DFUController::Options{});
}

}  // namespace engine
