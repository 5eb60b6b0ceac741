// The engine's C functions over the process's engine.
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/rova_api.h"
#include "engine/text.h"

using engine::Engine;

extern "C" ROVASTATUS Rova_Initialize(ROVA_EVENT_CALLBACK callback, void* context) {
  return Engine::Process().Initialize(callback, context);
}

extern "C" bool Rova_GetDeviceInfo(ROVA_HANDLE handle, ROVA_DEVICE_INFO* info) {
  // A null info fails before the device list is touched.
  if (info == nullptr) return false;
  return Engine::Process().Devices().GetDeviceInfo(handle, *info);
}

extern "C" ROVASTATUS Rova_DisconnectDevice(ROVA_HANDLE handle) {
  Engine& e = Engine::Process();
  engine::Log(engine::kLogEvent, "Rova_DisconnectDevice( 0x%X, %s ).", handle, "No Reason");
  // Unpairing waits for DFU to become idle and refuses unless AwaitIdle reports success.
  if (e.Dfu().AwaitIdle() != ROVA_SUCCESS) {
    engine::Log(engine::kLogWarning, "Unpair a device while DFU is in progress.");
    return ROVA_DFU_IN_PROGRESS;
  }
  engine::DeviceRef ref = e.Devices().Find(handle);
  if (!ref) {
    engine::Log(engine::kLogWarning, "Unpair invalid device handle.");
    return ROVA_INVALID_HANDLE;
  }
  const ROVASTATUS status = ref->Unpair();
  // Info is read after Unpair only for the log lines; the status returned is Unpair's own.
  const ROVA_DEVICE_INFO info = ref->Info();
  if (status == ROVA_SUCCESS) {
    engine::Log(engine::kLogEvent, "Device [%s - %s] successfully unpaired.",
                engine::recordText(info.Name).c_str(), engine::recordText(info.SN).c_str());
  } else {
    engine::Log(engine::kLogEvent, "Device [%s - %s] did not unpair as requested. Status [%s].",
                engine::recordText(info.Name).c_str(), engine::recordText(info.SN).c_str(),
                Rova_ErrorToString(status));
  }
  return status;
}

extern "C" ROVASTATUS Rova_OpenPairingLock(ROVA_HANDLE handle) {
  Engine& e = Engine::Process();
  // Uses the same DFU and handle checks as unpairing, in the same order, before the device opens
  // its lock.
  if (e.Dfu().AwaitIdle() != ROVA_SUCCESS) return ROVA_DFU_IN_PROGRESS;
  engine::DeviceRef ref = e.Devices().Find(handle);
  if (!ref) return ROVA_INVALID_HANDLE;
  return ref->OpenPairingLock(30);
}

extern "C" ROVASTATUS Rova_ForceDFU(ROVA_HANDLE handle, const char16_t* firmwarePath) {
  Engine& e = Engine::Process();
  ROVA_DEVICE_INFO info{};
  // The generic receiver handle uses the default device info for its name and type instead of a
  // list lookup.
  if (handle == ROVA_GENERIC_RECEIVER) {
    info = *Rova_DefaultDeviceInfo();
  } else if (!e.Devices().GetDeviceInfo(handle, info)) {
    return ROVA_INVALID_HANDLE;
  }
  const std::u16string path = firmwarePath != nullptr ? std::u16string(firmwarePath) : u"";
  const std::string params =
      engine::format("FW File [%s], Silent?[%s], ForceOldest?[%s], ForceCrash?[%s]",
                     engine::toUtf8(path).c_str(), "Yes", "NO", "NO");
  engine::Log(engine::kLogEvent, "Forced DFU requested on [%s - %s] - params [%s]",
              engine::recordText(info.Name).c_str(), engine::recordText(info.SN).c_str(),
              params.c_str());
  // The request is logged before this check, so a call without a firmware path still leaves a log
  // line before returning ROVA_NOT_SUPPORTED.
  if (firmwarePath == nullptr) return ROVA_NOT_SUPPORTED;
  // Receivers and bootloaders get the forced receiver job; every other device type gets the forced
  // wireless job.
  const bool receiver =
      info.DevType == ROVA_DEVTYPE_RECEIVER || info.DevType == ROVA_DEVTYPE_BOOTLOADER;
  return e.Dfu().StartJob(handle,
                          receiver ? engine::kDfuForcedReceiver : engine::kDfuForcedWireless, path);
}
