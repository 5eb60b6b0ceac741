// Finds the vendor's receivers and bootloader-mode devices among the HID collections, keeps
// the table of device objects by handle, and follows hot-plug.
//
// Threads: the enumeration thread (once at start: enumerate, wait for every receiver's
// paired devices, report ENUMERATION COMPLETE), the interface enumerator thread (enumerates
// again after an arrival), and the notification thread (deletes an object whose collection
// left, runs receivers' scan retries).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/signal.h"
#include "platform/hid.h"

namespace engine {

class Engine;
class Receiver;

class CEnumerator {
 public:
  explicit CEnumerator(Engine& engine);
  ~CEnumerator();  // Stop()
  CEnumerator(const CEnumerator&) = delete;
  CEnumerator& operator=(const CEnumerator&) = delete;

  // Subscribes to hot-plug and starts the enumeration and interface enumerator threads.
  bool Start();
  // Stops the threads and deletes every object, paired devices before their receivers.
  void Stop();
  // The two halves of Stop(): no more enumeration or hot-plug, then every object deleted.
  void StopThreads();
  void DeleteAll();
  bool EnumerationComplete() const { return enumerationComplete_; }

  // ---- Device table ----
  // Stores the object with handle = class byte << 24 | counter and returns a reference for
  // the caller's further use (the table holds its own).
  DeviceRef Register(std::unique_ptr<CDevice> device, uint8_t classByte);
  // A reference to a live object; empty for an unknown handle or one being deleted.
  DeviceRef Find(ROVA_HANDLE handle);
  ROVA_HANDLE FindOwner(KeyMode mode, const std::string& key);
  ROVA_HANDLE FindWireless(ROVA_HANDLE receiver, uint8_t index);
  // Deletes the object: its paired devices first, then its removal is reported; waits for
  // every reference to be released. Deleting an unknown handle does nothing.
  void Delete(ROVA_HANDLE handle);
  // Copies the record of a live object.
  bool GetDeviceInfo(ROVA_HANDLE handle, ROVA_DEVICE_INFO& out);
  std::vector<ROVA_HANDLE> CollectHandles();
  std::vector<ROVA_HANDLE> Children(ROVA_HANDLE parent);

  // ---- Paired devices still to be announced by each receiver ----
  // The receiver's count; the first enumeration waits for the sum to reach 0.
  void SetPendingArrivals(ROVA_HANDLE receiver, int count);
  int PendingArrivals() const;

  // ---- Receiver update bookkeeping of the DFU controller ----
  // `port`: the USB port of the receiver being updated; only a bootloader that arrives there
  // is its own (empty: not known, any bootloader is taken).
  void SetPendingReceiverUpdate(uint32_t model, const std::string& port = {});
  uint32_t PendingReceiverUpdate() const { return pendingReceiverUpdate_; }
  ROVA_HANDLE ArrivedBootloader() const { return arrivedBootloader_; }
  void SetArrivedBootloader(ROVA_HANDLE h) { arrivedBootloader_ = h; }
  // The device whose removal is not reported while it is being updated: its removal is held
  // back, and reported by the job at its end.
  void SetDeviceBeingUpdated(ROVA_HANDLE h);
  ROVA_HANDLE DeviceBeingUpdated() const;
  // Called when the device leaves: true when it is the one being updated, whose removal is
  // then held back rather than reported.
  bool HoldRemoval(ROVA_HANDLE h);
  // Ends the update's hold; true when the device left meanwhile (its removal was held back).
  // A device still there is reported normally when it leaves later.
  bool EndDeviceBeingUpdated();

  // ---- Enumeration ----
  // Looks at every present collection once; safe to call from several threads.
  void Enumerate();
  // A collection left: the object that owns it is deleted.
  void OnHandleRemoved(const std::string& path);
  // A receiver's scan retry timer.
  void OnTimer(uint64_t id);

 private:
  void OnInterface(const platform::hid::CollectionInfo& info);
  bool OnVendorCollection(const platform::hid::CollectionInfo& info, uint8_t kind, uint8_t required,
                          std::unique_ptr<platform::hid::Device>& device,
                          const platform::hid::Caps& caps);
  bool OnBootloaderCollection(const platform::hid::CollectionInfo& info,
                              std::unique_ptr<platform::hid::Device>& device,
                              const platform::hid::Caps& caps);
  void EnumerationThread();
  void InterfaceEnumeratorThread();
  void UpdatePendingSignal();  // with tableMutex_ held

  Engine& engine_;

  mutable std::mutex tableMutex_;  // the enumerator lock
  std::map<ROVA_HANDLE, CDevice*> table_;
  std::condition_variable tableCv_;  // an entry left the table
  uint32_t counter_ = 0;
  std::map<ROVA_HANDLE, int> pending_;
  Signal pendingZero_{true, true};

  std::mutex enumerateMutex_;  // one enumeration at a time
  std::atomic<bool> started_{false};
  std::atomic<bool> enumerationComplete_{false};
  Signal stop_{true};
  Signal interfacesChanged_{false};
  std::thread enumerationThread_;
  std::thread interfaceThread_;
  uint64_t hotplugId_ = 0;
  bool subscribed_ = false;

  std::atomic<uint32_t> pendingReceiverUpdate_{0};
  std::atomic<ROVA_HANDLE> arrivedBootloader_{0};
  mutable std::mutex updateMutex_;
  ROVA_HANDLE deviceBeingUpdated_ = 0;  // guarded by updateMutex_
  bool removalHeld_ = false;            // guarded by updateMutex_
  std::string pendingPort_;             // guarded by updateMutex_
};

}  // namespace engine
