/*
 * Implements the device base: a record read and changed under its own lock, arrival and removal
 * announcements ordered by a lifecycle lock, firmware names written into the record, and the
 * reference count behind DeviceRef. Release wakes whoever waits on refCv_ once the count reaches
 * zero.
 */
#include "engine/device.h"

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/text.h"

namespace engine {

// The record starts with every number at 0 and FW and NextFW set to the unknown name, until
// StoreFirmware or StoreNextFirmware replaces them.
CDevice::CDevice(Engine& engine) : engine_(engine), info_(NewDeviceRecord()) {}

CDevice::~CDevice() = default;

// Returns a copy, so the caller reads its fields without holding recordMutex_.
ROVA_DEVICE_INFO CDevice::Info() const {
  std::lock_guard lock(recordMutex_);
  return info_;
}

int32_t CDevice::DevType() const {
  std::lock_guard lock(recordMutex_);
  return info_.DevType;
}

ROVA_HANDLE CDevice::Parent() const {
  std::lock_guard lock(recordMutex_);
  return info_.Parent;
}

bool CDevice::Deleting() const {
  std::lock_guard lock(refMutex_);
  return deleting_;
}

void CDevice::Start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  {
    std::lock_guard lock(refMutex_);
    if (deleting_) return;  // a removal is on its way; announcing now would outlive it
  }
  Log(kLogVerbose, "CDevice: Start entry!!");
  // Parent() takes recordMutex_ while lifecycleMutex_ is held, so the lock order is lifecycle,
  // then record. Stop holds the same lifecycle lock, so it cannot run between this event and the
  // flag.
  engine_.Dispatcher().Send(handle_, ROVA_EVT_DEVICE_ARRIVAL, Parent());
  started_ = true;
}

void CDevice::Stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  // Only an announced device gets a removal event, and a second Stop finds the flag cleared and
  // does nothing.
  if (!started_) return;
  started_ = false;
  // When the enumerator holds this removal back, no event is sent now. The started flag is cleared
  // either way.
  if (engine_.Devices().HoldRemoval(handle_)) return;
  engine_.Dispatcher().Send(handle_, ROVA_EVT_DEVICE_REMOVAL, static_cast<uint32_t>(DevType()));
}

void CDevice::StoreFirmware(const FirmwareVersion& v) {
  // A number of 0 means no version was read, so the record and the stored numbers stay as they
  // were.
  if (v.number == 0) return;
  // These atomics are written before the record lock is taken, so a reader may see the new number
  // shortly before FW and BL change.
  firmwareNumber_ = v.number;
  hardwareRevision_ = v.hardwareRevision;
  const std::string fw = FirmwareName(v);
  const std::string bl = BootloaderName(v.bootloaderMajor, v.bootloaderMinor);
  std::lock_guard lock(recordMutex_);
  if (recordText(info_.FW) != fw) setRecordText(info_.FW, fw);
  if (recordText(info_.BL) != bl) setRecordText(info_.BL, bl);
}

// The true result on a change is what lets RefreshDevice start the update launcher only once per
// new offer.
bool CDevice::StoreNextFirmware(const std::string& name) {
  std::lock_guard lock(recordMutex_);
  if (recordText(info_.NextFW) == name) return false;
  setRecordText(info_.NextFW, name);
  return true;
}

void CDevice::AddRef() {
  std::lock_guard lock(refMutex_);
  ++refs_;
}

void CDevice::Release() {
  std::lock_guard lock(refMutex_);
  // The count starts at 1 for the table's own reference.
  if (--refs_ == 0) refCv_.notify_all();
}

DeviceRef::DeviceRef(const DeviceRef& other) : device_(other.device_) {
  if (device_ != nullptr) device_->AddRef();
}

// Copy-and-swap: the parameter holds the copied or moved reference, and its destructor releases
// the device this object held before.
DeviceRef& DeviceRef::operator=(DeviceRef other) noexcept {
  std::swap(device_, other.device_);
  return *this;
}

DeviceRef::~DeviceRef() {
  if (device_ != nullptr) device_->Release();
}

}  // namespace engine
