// Bluetooth: the radios, the devices they know with their pairing and connection state,
// events when any of that changes, the Bluetooth device a HID collection belongs to, and
// the vendor's GATT service, which carries the feature protocol on Bluetooth LE devices.
//
// One Backend serves the whole process: BlueZ over D-Bus on real machines, the simulated
// one (sim/bluetooth/) for tests and --simulate, or the "no backend" stand-in, which fails
// like a missing system library. Errors are the system error numbers of platform/hid.h.
//
// A radio is named by its id, lower case and stable while it is present ("/org/bluez/hci0").
// A device is named by its address, "AA:BB:CC:DD:EE:FF" (upper case), together with the
// radio that knows it: two radios may know the same address, each with its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace platform::bluetooth {

// ---- System error numbers (besides those of platform/hid.h) ----
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorNotFound = 1168;  // no such radio, device or attribute

// ---- The vendor's GATT identifiers ----
// The vendor GATT service; also the UUID of its fixed-length I/O characteristic. The
// variable-length I/O characteristic has the same UUID with its first field one higher.
inline constexpr const char* kQrpGattUuid = "7a3e9c40-52d1-4b8e-a6f0-3c9d2e1b8a75";
inline constexpr const char* kQrpGattVariableUuid = "7a3e9c41-52d1-4b8e-a6f0-3c9d2e1b8a75";
// The client characteristic configuration descriptor.
inline constexpr const char* kClientConfigurationUuid = "00002902-0000-1000-8000-00805f9b34fb";

// A 16-bit UUID on the Bluetooth base UUID ("0000xxxx-0000-1000-8000-00805f9b34fb"): true and
// its short value; false for every other (long) UUID.
bool shortUuid(const std::string& uuid, uint16_t& out);
// The UUID of a 16-bit value on the Bluetooth base UUID.
std::string uuidFromShort(uint16_t value);

// ---- Radios and devices ----
enum class Kind { Classic, Le };

struct Radio {
  std::string id;       // lower case; also in DeviceInfo::radio
  std::string address;  // its own address
  std::string name;
};

struct DeviceInfo {
  std::string address;  // "AA:BB:CC:DD:EE:FF"
  std::string radio;    // the radio this state is of
  Kind kind = Kind::Classic;
  std::string name;
  uint32_t deviceClass = 0;
  bool paired = false;     // the radio remembers it (bonded)
  bool connected = false;  // a link to the radio is up
  uint16_t vendorId = 0;   // from its device id, 0 when unknown
  uint16_t productId = 0;
};

// "aa:bb:cc:dd:ee:ff", "AA_BB_CC_DD_EE_FF" or "aabbccddeeff" -> "AA:BB:CC:DD:EE:FF"; false for
// anything else.
bool normaliseAddress(const std::string& text, std::string& out);

// ---- HID collections on Bluetooth ----
// A Bluetooth HID collection's link: the device's address (hidraw "uniq") and the address of
// the radio it is linked through (hidraw "phys").
struct HidLink {
  std::string address;
  std::string radioAddress;
};

// The link of a collection whose bus is Bluetooth; false for any other collection.
bool hidLink(const hid::CollectionInfo& info, HidLink& out);

// The physical identity of the HID collections of a Bluetooth link: the same for every
// collection of the device and across its reconnections, so that its collections combine
// and it is followed as one device ("bluetooth#<radio>#<device>", lower case).
std::string hidPhysicalId(const std::string& radioAddress, const std::string& deviceAddress);
bool parseHidPhysicalId(const std::string& id, HidLink& out);

// ---- GATT ----
// Characteristic properties, numbered as GATT numbers them.
inline constexpr uint32_t kPropBroadcast = 0x01;
inline constexpr uint32_t kPropRead = 0x02;
inline constexpr uint32_t kPropWriteWithoutResponse = 0x04;
inline constexpr uint32_t kPropWrite = 0x08;
inline constexpr uint32_t kPropNotify = 0x10;
inline constexpr uint32_t kPropIndicate = 0x20;
inline constexpr uint32_t kPropSignedWrite = 0x40;
inline constexpr uint32_t kPropExtended = 0x80;

// A service, characteristic or descriptor of an open interface.
struct GattAttribute {
  uint16_t handle = 0;  // unique within the device
  std::string uuid;     // lower case
  uint32_t properties = 0;
};

// One instance of the vendor GATT service on a device. The path is stable while the device
// stays paired, lower case, names the device as a "dev_xx_xx_xx_xx_xx_xx" component, and
// ends with "#{<service uuid>}" followed by "_dev_vid&02<vid>_pid&<pid>_rev&<version>"
// when the device's USB vendor and product ids are known.
struct GattInterface {
  std::string path;
  std::string address;
  std::string radio;
};

// The device an interface path names (its "dev_xx_xx_xx_xx_xx_xx" component), also for an
// interface that is not present now; false for any other path.
bool gattPathAddress(const std::string& path, std::string& address);

// Notified values of one characteristic; called on the backend's thread.
using ValueCallback = std::function<void(uint16_t characteristic, const std::vector<uint8_t>&)>;

// An open GATT interface. Safe to use from several threads.
class GattService {
 public:
  virtual ~GattService() = default;

  virtual const std::string& path() const = 0;
  // The primary services reachable through the interface (the vendor service itself).
  virtual uint32_t services(std::vector<GattAttribute>& out) = 0;
  virtual uint32_t includedServices(uint16_t service, std::vector<GattAttribute>& out) = 0;
  virtual uint32_t characteristics(uint16_t service, std::vector<GattAttribute>& out) = 0;
  virtual uint32_t descriptors(uint16_t characteristic, std::vector<GattAttribute>& out) = 0;
  virtual uint32_t readValue(uint16_t characteristic, std::vector<uint8_t>& out) = 0;
  virtual uint32_t readDescriptor(uint16_t descriptor, std::vector<uint8_t>& out) = 0;
  // Writes a client configuration descriptor: whether its characteristic notifies and
  // indicates.
  virtual uint32_t setClientConfiguration(uint16_t descriptor, bool notify, bool indicate) = 0;
  // Value changes of a characteristic (notifications, indications) until unsubscribed.
  virtual uint32_t subscribeValue(uint16_t characteristic, ValueCallback callback,
                                  uint64_t& id) = 0;
  // After it returns the callback is not running and will not run again (unless called
  // from inside that callback).
  virtual void unsubscribeValue(uint64_t id) = 0;
  virtual uint32_t writeValue(uint16_t characteristic, const std::vector<uint8_t>& value,
                              bool withoutResponse) = 0;
  // Ends the handle: later calls fail with kErrorInvalidHandle and no callback runs again.
  virtual void close() = 0;
};

// ---- Events ----
struct Event {
  enum class Type {
    RadioArrival,
    RadioRemoval,   // the radio's devices go with it, without device events
    DeviceChanged,  // a device appeared or its state changed: `previous` -> `device`
    DeviceRemoved,  // the radio forgot the device (`device` is its last state)
    GattArrival,    // a vendor GATT interface appeared (`path`)
    GattRemoval,
  };
  Type type = Type::RadioArrival;
  std::string radio;
  DeviceInfo device;
  DeviceInfo previous;  // DeviceChanged: all false and empty for a device new to the radio
  std::string path;     // GattArrival, GattRemoval
};

// Called on the backend's own thread, never inside a caller's call, in the order the
// changes happened.
using EventCallback = std::function<void(const Event&)>;

// ---- The backend ----
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string name() const = 0;

  virtual uint32_t radios(std::vector<Radio>& out) = 0;
  // Every device that a present radio knows, paired or not, one entry per radio.
  virtual uint32_t devices(std::vector<DeviceInfo>& out) = 0;
  // What one radio knows of an address; kErrorNotFound when the radio is not present or
  // does not know the device.
  virtual uint32_t deviceInfo(const std::string& radio, const std::string& address,
                              DeviceInfo& out) = 0;

  virtual uint32_t gattInterfaces(std::vector<GattInterface>& out) = 0;
  // kErrorFileNotFound for a path that is not (or no longer) present.
  virtual uint32_t openGatt(const std::string& path, std::unique_ptr<GattService>& out) = 0;

  virtual uint32_t subscribe(EventCallback callback, uint64_t& id) = 0;
  // After it returns the callback is not running and will not run again (unless called
  // from inside that callback).
  virtual void unsubscribe(uint64_t id) = 0;
};

// The process's backend. Without an installed one, the system backend (BlueZ on the
// system bus).
std::shared_ptr<Backend> backend();
// Installs a backend for the process; nullptr goes back to the system backend. Call it at
// start-up, before any thread uses the Bluetooth module.
void installBackend(std::shared_ptr<Backend> b);

// The backend that has nothing: every call fails with hid::kErrorModNotFound.
std::shared_ptr<Backend> makeNoBackend();
// The backend of this build for the machine's own Bluetooth (BlueZ on Linux; the
// no-backend on Windows for now).
std::shared_ptr<Backend> makeSystemBackend();
#ifndef _WIN32
// BlueZ on the system bus, or on the bus at `busAddress` (tests).
std::shared_ptr<Backend> makeBluezBackend(std::string busAddress = {});
#endif

}  // namespace platform::bluetooth
