/*
 * Finds the vendor's HID collections and keeps the table of device objects made from them, under
 * handles it hands out. Start() subscribes to hotplug events and starts two threads. One
 * enumerates once, waits until pending arrivals reach zero or a timeout, then sends the
 * enumeration-complete event and asks the DFU side for a refresh. The other enumerates again each
 * time an arrival sets interfacesChanged_, while removals reach OnHandleRemoved through the
 * notification window. Objects are reference counted: Find() adds a reference and refuses objects
 * being deleted, and Delete() deletes the children, then waits for the count to reach zero before
 * erasing and freeing the object.
 */
#include "engine/enumerator.h"

#include <algorithm>
#include <numeric>

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/hid_device.h"
#include "engine/notification_window.h"
#include "engine/receiver.h"
#include "platform/usb_ids.h"

namespace engine {

namespace {

constexpr uint16_t kVendorPage = 0xFF00;
constexpr uint16_t kBootloaderPage = 0xFFB0;

// The report id that tells a receiver's collections apart: that of the first input button
// capability, as the vendor's descriptors declare one; collections that declare their
// reports as values only are told apart by their first input report id instead, so that
// two of them do not both come out as 255 and the second one refused.
uint8_t CollectionReportId(const platform::hid::Caps& caps) {
  // Example: with no button capabilities and input report ids {3, 5}, the id is 3; with neither,
  // it is 0xFF.
  if (!caps.inputButtonCaps.empty()) return caps.inputButtonCaps.front().reportId;
  const auto ids = caps.inputReportIds();
  return ids.empty() ? 0xFF : ids.front();
}

}  // namespace

CEnumerator::CEnumerator(Engine& engine) : engine_(engine) {}

CEnumerator::~CEnumerator() {
  Stop();
}

// ---- Start and stop ----

bool CEnumerator::Start() {
  // exchange() makes a second Start() a no-op that still returns true. stop_ is reset so that a
  // Start() after StopThreads() runs its threads again.
  if (started_.exchange(true)) return true;
  stop_.reset();
  // Subscribed before the first enumeration, so that nothing plugged in meanwhile is missed.
  const uint32_t e = engine_.Hid().subscribe(
      [this](const platform::hid::HotplugEvent& event) {
        // An arrival only sets a signal, and the interface thread does the enumerating, so the
        // hotplug callback never opens a device itself.
        if (event.kind == platform::hid::HotplugEvent::Kind::Arrival) {
          interfacesChanged_.set();
        } else {
          engine_.Window().PostHandleRemoved(event.path);
        }
      },
      hotplugId_);
  // A failed subscription is logged but does not stop the start: the first enumeration still runs,
  // but later arrivals and removals are not reported.
  subscribed_ = e == platform::hid::kErrorSuccess;
  if (!subscribed_) Log(kLogError, "Unable to register for device notifications [%u]", e);
  // pendingZero_ starts set, so the first wait ends as soon as enumeration is done unless a
  // receiver reports pending arrivals through SetPendingArrivals, which resets it.
  pendingZero_.set();
  enumerationThread_ = std::thread([this] { EnumerationThread(); });
  interfaceThread_ = std::thread([this] { InterfaceEnumeratorThread(); });
  return true;
}

void CEnumerator::Stop() {
  StopThreads();
  DeleteAll();
}

void CEnumerator::StopThreads() {
  // Unsubscribing before setting stop_ means no arrival can set interfacesChanged_ while the
  // threads are ending.
  if (subscribed_) {
    engine_.Hid().unsubscribe(hotplugId_);
    subscribed_ = false;
  }
  stop_.set();
  for (std::thread* t : {&enumerationThread_, &interfaceThread_}) {
    if (t->joinable()) t->join();
  }
  // started_ is cleared last, so a Start() after this runs again.
  started_ = false;
}

void CEnumerator::DeleteAll() {
  for (;;) {
    ROVA_HANDLE next = 0;
    {
      std::unique_lock lock(tableMutex_);
      if (table_.empty()) return;
      // Receivers first: they take their paired devices with them. Objects that another
      // thread is deleting are left to it, and waited for.
      ROVA_HANDLE any = 0;
      for (auto& [handle, device] : table_) {
        // Objects already being deleted are skipped; the first root wins, and failing that the
        // first child. When every object left is being deleted, the loop waits on tableCv_, which
        // Delete notifies after each erase.
        if (device->Deleting()) continue;
        if (device->Parent() == 0) {
          next = handle;
          break;
        }
        if (any == 0) any = handle;
      }
      if (next == 0) next = any;
      if (next == 0) {
        const size_t size = table_.size();
        tableCv_.wait(lock, [&] { return table_.size() != size; });
        continue;
      }
    }
    Delete(next);
  }
}

void CEnumerator::EnumerationThread() {
  Enumerate();
  // Whichever comes first ends the wait: stop, zero pending arrivals, or enumerationWait. The
  // timeout makes sure the complete event is still sent when a receiver never reports its devices.
  WaitAny({&stop_, &pendingZero_}, engine_.timing().enumerationWait);
  if (stop_.isSet()) return;
  engine_.Dispatcher().Send(0, ROVA_EVT_ENUMERATIONCOMPLETE, 0);
  enumerationComplete_ = true;
  Log(kLogVerbose, "ENUMERATION COMPLETE Will invoke a repository refresh");
  engine_.Dfu().RequestRefresh();
}

void CEnumerator::InterfaceEnumeratorThread() {
  for (;;) {
    const auto which = WaitAny({&stop_, &interfacesChanged_});
    // An empty result or index 0 (stop_) ends the thread; index 1 means arrivals, so everything is
    // enumerated again.
    if (!which || *which == 0) return;
    Enumerate();
  }
}

// ---- Device table ----

DeviceRef CEnumerator::Register(std::unique_ptr<CDevice> device, uint8_t classByte) {
  std::lock_guard lock(tableMutex_);
  // The class byte fills the top 8 bits and the counter the low 24. Example: class byte 0x01 with
  // counter 5 gives 0x01000005.
  const ROVA_HANDLE handle = static_cast<ROVA_HANDLE>(classByte) << 24 | (counter_ & 0xFFFFFF);
  ++counter_;
  CDevice* raw = device.release();
  raw->handle_ = handle;
  table_[handle] = raw;
  raw->AddRef();
  return DeviceRef(raw);
}

DeviceRef CEnumerator::Find(ROVA_HANDLE handle) {
  // 0 is what FindOwner returns when nothing matched, so Find(FindOwner(...)) yields an empty
  // reference.
  if (handle == 0) return {};
  std::lock_guard lock(tableMutex_);
  auto it = table_.find(handle);
  if (it == table_.end()) return {};
  CDevice* device = it->second;
  std::lock_guard ref(device->refMutex_);
  // refs_ is raised under refMutex_ and objects marked deleting are refused, so once Delete waits
  // for zero, no new reference can appear.
  if (device->deleting_) return {};
  ++device->refs_;
  return DeviceRef(device);
}

ROVA_HANDLE CEnumerator::FindOwner(KeyMode mode, const std::string& key) {
  std::lock_guard lock(tableMutex_);
  for (auto& [handle, device] : table_) {
    if (device->OwnsKey(mode, key)) return handle;
  }
  return 0;
}

ROVA_HANDLE CEnumerator::FindWireless(ROVA_HANDLE receiver, uint8_t index) {
  std::lock_guard lock(tableMutex_);
  for (auto& [handle, device] : table_) {
    if (device->OwnsWireless(receiver, index)) return handle;
  }
  return 0;
}

std::vector<ROVA_HANDLE> CEnumerator::Children(ROVA_HANDLE parent) {
  std::vector<ROVA_HANDLE> out;
  std::lock_guard lock(tableMutex_);
  for (auto& [handle, device] : table_) {
    if (device->Parent() == parent) out.push_back(handle);
  }
  return out;
}

void CEnumerator::Delete(ROVA_HANDLE handle) {
  if (handle == 0) return;
  CDevice* device;
  {
    std::lock_guard lock(tableMutex_);
    auto it = table_.find(handle);
    if (it == table_.end()) return;
    device = it->second;
    std::lock_guard ref(device->refMutex_);
    if (device->deleting_) return;  // someone else is deleting it
    device->deleting_ = true;
  }
  // PrepareDelete runs before the children go, and the receiver's Stop only after its paired
  // devices are deleted.
  device->PrepareDelete();
  for (ROVA_HANDLE child : Children(handle)) Delete(child);
  device->Stop();
  {
    // This drops the table's own reference, then waits for every outstanding DeviceRef to be
    // released. tableMutex_ is not held meanwhile, so other lookups go on, and Find refuses this
    // object.
    std::unique_lock ref(device->refMutex_);
    --device->refs_;  // the table's
    device->refCv_.wait(ref, [&] { return device->refs_ == 0; });
  }
  {
    std::lock_guard lock(tableMutex_);
    table_.erase(handle);
    // Erasing a deleted receiver's pending count can set pendingZero_ and end the enumeration
    // thread's wait.
    if (pending_.erase(handle) != 0) UpdatePendingSignal();
    tableCv_.notify_all();
  }
  delete device;
}

bool CEnumerator::GetDeviceInfo(ROVA_HANDLE handle, ROVA_DEVICE_INFO& out) {
  std::lock_guard lock(tableMutex_);
  auto it = table_.find(handle);
  if (it == table_.end()) return false;
  {
    std::lock_guard ref(it->second->refMutex_);
    // Holding tableMutex_ while Info() is read keeps the object from being freed, because Delete
    // erases it under the same mutex before deleting it.
    if (it->second->deleting_) return false;
  }
  out = it->second->Info();
  return true;
}

std::vector<ROVA_HANDLE> CEnumerator::CollectHandles() {
  std::vector<ROVA_HANDLE> out;
  std::lock_guard lock(tableMutex_);
  out.reserve(table_.size());
  for (auto& entry : table_) out.push_back(entry.first);
  return out;
}

// ---- Receiver update bookkeeping ----

void CEnumerator::SetPendingReceiverUpdate(uint32_t model, const std::string& port) {
  std::lock_guard lock(updateMutex_);
  // A model of 0 clears the pending update together with its port.
  pendingPort_ = model != 0 ? port : std::string();
  pendingReceiverUpdate_ = model;
}

void CEnumerator::SetDeviceBeingUpdated(ROVA_HANDLE h) {
  std::lock_guard lock(updateMutex_);
  deviceBeingUpdated_ = h;
  removalHeld_ = false;
}

ROVA_HANDLE CEnumerator::DeviceBeingUpdated() const {
  std::lock_guard lock(updateMutex_);
  return deviceBeingUpdated_;
}

bool CEnumerator::HoldRemoval(ROVA_HANDLE h) {
  std::lock_guard lock(updateMutex_);
  // Only the device now being updated can have its removal held; 0 never matches.
  if (h == 0 || h != deviceBeingUpdated_) return false;
  removalHeld_ = true;
  return true;
}

bool CEnumerator::EndDeviceBeingUpdated() {
  std::lock_guard lock(updateMutex_);
  // Returns whether a removal was held and clears both values, so a held removal is reported once.
  const bool held = removalHeld_;
  deviceBeingUpdated_ = 0;
  removalHeld_ = false;
  return held;
}

// ---- Pending arrivals ----

void CEnumerator::SetPendingArrivals(ROVA_HANDLE receiver, int count) {
  std::lock_guard lock(tableMutex_);
  // A count for a handle that is not in the table, or a count of 0 or less, erases the entry.
  // Example: a receiver reports 2, so pendingZero_ is reset; a later 0 removes it and sets
  // pendingZero_ if no other receiver has a count.
  if (count > 0 && table_.count(receiver) != 0) {
    pending_[receiver] = count;
  } else {
    pending_.erase(receiver);
  }
  UpdatePendingSignal();
}

int CEnumerator::PendingArrivals() const {
  std::lock_guard lock(tableMutex_);
  int sum = 0;
  for (auto& entry : pending_) sum += entry.second;
  return sum;
}

void CEnumerator::UpdatePendingSignal() {
  if (pending_.empty()) {
    pendingZero_.set();
  } else {
    pendingZero_.reset();
  }
}

// ---- Enumeration ----

void CEnumerator::Enumerate() {
  // enumerateMutex_ keeps the two threads from enumerating at once, so the same collection is
  // never opened twice together.
  std::lock_guard serial(enumerateMutex_);
  std::vector<platform::hid::CollectionInfo> present;
  const uint32_t e = engine_.Hid().enumerate(present);
  if (e != platform::hid::kErrorSuccess) {
    Log(kLogError, "Unable to enumerate the HID interfaces. Reason[%u]", e);
    return;
  }
  for (const auto& info : present) {
    if (stop_.isSet()) return;
    // Collections that already belong to an object, matched by instance id, are not opened again.
    if (FindOwner(KeyMode::Device, info.instanceId) != 0) continue;
    OnInterface(info);
  }
}

void CEnumerator::OnInterface(const platform::hid::CollectionInfo& listed) {
  // Only the vendor's products are opened at all: other devices' collections are none of
  // our business (and often not ours to open).
  if (listed.attributes.vendorId != platform::usb_ids::kVendorId) return;
  const auto* product = platform::usb_ids::engineProduct(listed.attributes.productId);
  if (product == nullptr || product->kind == 7) return;

  std::unique_ptr<platform::hid::Device> device;
  const uint32_t e = engine_.Hid().open(listed.path, device);
  if (e != platform::hid::kErrorSuccess) {
    // Not found or not connected means the device left between listing and opening, and it is
    // logged as verbose. Access denied and sharing violations are silent, and any other error is a
    // warning.
    if (e == platform::hid::kErrorFileNotFound || e == platform::hid::kErrorDeviceNotConnected) {
      Log(kLogVerbose, "Device '%s' removed.", listed.path.c_str());
    } else if (e != platform::hid::kErrorAccessDenied &&
               e != platform::hid::kErrorSharingViolation) {
      Log(kLogWarning, "Unable to open '%s'. Reason[%u]", listed.path.c_str(), e);
    }
    return;
  }
  platform::hid::Attributes attributes;
  platform::hid::Caps caps;
  // The opened handle is checked again, so the path must still lead to the vendor's product that
  // was listed.
  if (device->getAttributes(attributes) != platform::hid::kErrorSuccess ||
      attributes.vendorId != platform::usb_ids::kVendorId ||
      attributes.productId != listed.attributes.productId ||
      device->getCaps(caps) != platform::hid::kErrorSuccess) {
    return;
  }
  platform::hid::CollectionInfo info = listed;
  // The parent id is the key that ties a receiver's collections to one object, so it is read from
  // the device when the listing lacked it.
  if (info.parentId.empty()) device->getParentId(info.parentId);
  if (caps.usagePage == kVendorPage && (caps.usage == 1 || caps.usage == 2)) {
    OnVendorCollection(info, product->kind, product->requiredCollections, device, caps);
  } else if (caps.usagePage == kBootloaderPage && caps.usage == 1) {
    OnBootloaderCollection(info, device, caps);
  }
  // A collection nobody took is closed here.
}

bool CEnumerator::OnVendorCollection(const platform::hid::CollectionInfo& info, uint8_t kind,
                                     uint8_t required,
                                     std::unique_ptr<platform::hid::Device>& device,
                                     const platform::hid::Caps& caps) {
  const std::string& key = info.parentId;
  DeviceRef ref = Find(FindOwner(KeyMode::Device, key));
  if (!ref) {
    auto receiver =
        MakeReceiver(engine_, kind, key, info.attributes.vendorId, info.attributes.productId);
    if (!receiver) return false;
    receiver->SetUsbPort(info.port);
    ref = Register(std::move(receiver), ROVA_RECEIVER_CLASS);
  }
  auto* receiver = ref.as<CReceiver>();
  if (receiver == nullptr) return false;

  const uint8_t reportId = CollectionReportId(caps);
  // A report id the receiver already has means the collection was listed again. The device stays
  // with the caller, which closes it.
  if (receiver->Channel().HasReportId(reportId)) return false;  // already ours
  CQRPDevice::CollectionInfo col;
  col.parentKey = key;
  col.path = info.path;
  col.usage = caps.usage;
  col.reportId = reportId;
  col.inputLength = caps.inputReportByteLength;
  col.outputLength = caps.outputReportByteLength;
  if (!receiver->Channel().AddCollection(std::move(device), col)) return false;

  const uint32_t present = receiver->Channel().CollectionsPresent();
  // required is a bit mask of collections. Example: required 0b11 with present 0b01 waits; when
  // the second collection arrives, present is 0b11 and the receiver starts. The Started() test
  // keeps later collections from starting it again, and Scan runs only when the start succeeded.
  if ((present & required) == required && !receiver->Started()) {
    receiver->Describe(caps);
    receiver->Start();
    if (receiver->Started()) receiver->Scan();
  }
  return true;
}

bool CEnumerator::OnBootloaderCollection(const platform::hid::CollectionInfo& info,
                                         std::unique_ptr<platform::hid::Device>& device,
                                         const platform::hid::Caps& caps) {
  if (FindOwner(KeyMode::Device, info.instanceId) != 0) return false;
  auto bootloader = std::make_unique<CHidDevice>(engine_, info, std::move(device), caps);
  bootloader->SetUsbPort(info.port);
  DeviceRef ref = Register(std::move(bootloader), ROVA_RECEIVER_CLASS);
  // The bootloader is registered and started before the update check, so a bootloader that belongs
  // to no update still becomes a live object.
  ref->Start();
  // With two receivers plugged in, the other one's bootloader may arrive while one is being
  // updated (it was plugged in, or restarted): only the bootloader on the updated receiver's
  // port is its own. Flashing the other one would leave both receivers wrong.
  std::string expected;
  {
    std::lock_guard lock(updateMutex_);
    if (pendingReceiverUpdate_ == 0) return true;
    expected = pendingPort_;
  }
  // An empty expected port accepts a bootloader on any port.
  if (!expected.empty() && info.port != expected) {
    Log(kLogWarning,
        "A bootloader arrived on USB port [%s] while the receiver on port [%s] is updated: it "
        "is another receiver's, left alone",
        info.port.c_str(), expected.c_str());
    return true;
  }
  // The handle is stored before the DFU side is signalled, so the woken waiter finds it.
  arrivedBootloader_ = ref->Handle();
  engine_.Dfu().SignalBootloaderArrived();
  return true;
}

void CEnumerator::OnHandleRemoved(const std::string& path) {
  // An unknown path gives 0 from FindOwner, and Delete returns at once.
  Delete(FindOwner(KeyMode::Path, path));
}

void CEnumerator::OnTimer(uint64_t id) {
  // The timer id is a device handle. A live receiver retries its scan; for a handle that is gone
  // or is no receiver, the timer is killed so that it fires no more.
  DeviceRef ref = Find(static_cast<ROVA_HANDLE>(id));
  if (auto* receiver = ref.as<CReceiver>()) {
    receiver->RetryScan();
  } else {
    engine_.Window().KillTimer(id);
  }
}

}  // namespace engine
