// The engine's device objects: the base of receivers, wireless devices and bootloader-mode
// devices. Objects live in the enumerator's table and are reference-counted: whoever uses
// one outside the table's lock holds a DeviceRef, and deletion waits for the last one.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device_record.h"
#include "engine/rova_api.h"

namespace engine {

class Engine;

// What a key names when the enumerator looks for the owner of something.
enum class KeyMode {
  Device,  // a device instance or the physical device a collection belongs to
  Path,    // an open collection (the platform's "file handle")
};

class CDevice {
 public:
  explicit CDevice(Engine& engine);
  virtual ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  ROVA_HANDLE Handle() const { return handle_; }
  Engine& engine() const { return engine_; }

  // A copy of the whole record, taken under the record's lock.
  ROVA_DEVICE_INFO Info() const;
  // Changes the record under its lock; `change` must not call back into the engine.
  template <class F>
  void UpdateInfo(F&& change) {
    std::lock_guard lock(recordMutex_);
    change(info_);
  }
  int32_t DevType() const;
  ROVA_HANDLE Parent() const;

  // Announces the device (arrival event) unless its deletion has begun.
  virtual void Start();
  // Announces the removal if the device was announced, unless it is being updated.
  virtual void Stop();
  // Ends the object's own threads before its children are deleted, so none appears after.
  virtual void PrepareDelete() {}

  // Register access on the device (answers 3 where there is none). `raw`, when given,
  // receives the channel's own status code.
  virtual ROVASTATUS GetRegister(uint8_t address, size_t length,
                                 const std::array<uint8_t, 3>& params,
                                 std::vector<uint8_t>& payload, int* raw = nullptr) = 0;
  virtual ROVASTATUS SetRegister(uint8_t address, const std::vector<uint8_t>& payload,
                                 int* raw = nullptr) = 0;
  virtual bool OwnsKey(KeyMode mode, const std::string& key) const = 0;
  // A wireless device: true when it is the one with that index on that receiver.
  virtual bool OwnsWireless(ROVA_HANDLE /*receiver*/, uint8_t /*index*/) const { return false; }
  virtual ROVASTATUS ReadFirmwareInfo() = 0;
  virtual ROVASTATUS OpenPairingLock(int /*seconds*/) { return ROVA_NOT_SUPPORTED; }
  virtual ROVASTATUS Unpair() { return ROVA_NOT_SUPPORTED; }
  virtual void SetPollingPeriod() {}

  // Stores a version read from the device: FW and BL change when the number is not 0.
  void StoreFirmware(const FirmwareVersion& version);
  // The firmware number last stored (0: no version read yet).
  uint32_t FirmwareNumber() const { return firmwareNumber_; }
  // The hardware revision stored with it (0: any, or not known); packages are chosen by it.
  uint32_t HardwareRevision() const { return hardwareRevision_; }
  // Stores the name of the newest firmware on offer; true when it changed.
  bool StoreNextFirmware(const std::string& name);

  bool Started() const { return started_; }
  // True once the object's deletion has begun.
  bool Deleting() const;
  bool InDfu() const { return dfuRunning_; }
  void SetInDfu(bool running) { dfuRunning_ = running; }

  // The USB port the device is plugged into (empty when not known): set before the object
  // is registered, never changed after.
  const std::string& UsbPort() const { return usbPort_; }
  void SetUsbPort(std::string port) { usbPort_ = std::move(port); }

 protected:
  Engine& engine_;

 private:
  friend class CEnumerator;
  friend class DeviceRef;
  void AddRef();
  void Release();

  ROVA_HANDLE handle_ = 0;
  std::string usbPort_;
  mutable std::mutex recordMutex_;
  ROVA_DEVICE_INFO info_;

  std::mutex lifecycleMutex_;  // orders Start against Stop
  std::atomic<bool> started_{false};
  std::atomic<bool> dfuRunning_{false};
  std::atomic<uint32_t> firmwareNumber_{0};
  std::atomic<uint32_t> hardwareRevision_{0};

  mutable std::mutex refMutex_;
  std::condition_variable refCv_;
  int refs_ = 1;  // the table's
  bool deleting_ = false;
};

// A counted reference to a device object.
class DeviceRef {
 public:
  DeviceRef() = default;
  DeviceRef(const DeviceRef& other);
  DeviceRef(DeviceRef&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
  DeviceRef& operator=(DeviceRef other) noexcept;
  ~DeviceRef();

  CDevice* get() const { return device_; }
  CDevice* operator->() const { return device_; }
  CDevice& operator*() const { return *device_; }
  explicit operator bool() const { return device_ != nullptr; }
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(device_);
  }

 private:
  friend class CEnumerator;
  explicit DeviceRef(CDevice* counted) : device_(counted) {}  // takes over one reference
  CDevice* device_ = nullptr;
};

}  // namespace engine
