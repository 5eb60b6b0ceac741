// What the BlueZ backend knows of bluetoothd's objects: their interfaces and properties as
// the object manager and the property signals told them, and what that means as radios,
// devices, vendor GATT interfaces and events. No D-Bus code here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bluetooth.h"

namespace platform::bluetooth::bluez {

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";

// A property value, of the D-Bus types bluetoothd uses for what we read; integers of every
// width become int64_t, object paths strings.
using Value = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>,
                           std::vector<uint8_t>>;
using Props = std::map<std::string, Value>;
using Interfaces = std::map<std::string, Props>;

// Interface paths of our vendor service start with this.
inline constexpr const char* kGattPathPrefix = "bluez:";

class Model {
 public:
  // What one update means to the backend's subscribers.
  struct Change {
    std::vector<Event> events;
    // Notified characteristic values: (characteristic object path, value).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> values;
  };

  // ---- Updates ----
  // Everything at once (GetManagedObjects); what was known before and is gone is removed.
  void reset(std::map<std::string, Interfaces> objects, Change& change);
  void add(const std::string& path, const Interfaces& interfaces, Change& change);
  void remove(const std::string& path, const std::vector<std::string>& interfaces, Change& change);
  void changed(const std::string& path, const std::string& interface, const Props& props,
               const std::vector<std::string>& invalidated, Change& change);

  // ---- Queries ----
  std::vector<Radio> radios() const;
  std::vector<DeviceInfo> devices() const;
  bool device(const std::string& radio, const std::string& address, DeviceInfo& out) const;
  std::vector<GattInterface> gattInterfaces() const;
  // The service object of an interface path; empty when not present.
  std::string serviceOf(const std::string& interfacePath) const;
  bool present(const std::string& objectPath) const;

  // GATT attributes under a service object, with their object paths, in handle order.
  struct Attribute {
    GattAttribute attribute;
    std::string path;
  };
  bool serviceAttribute(const std::string& servicePath, Attribute& out) const;
  std::vector<Attribute> includedServices(const std::string& servicePath) const;
  std::vector<Attribute> characteristics(const std::string& servicePath) const;
  std::vector<Attribute> descriptors(const std::string& characteristicPath) const;
  // The characteristic a descriptor belongs to; empty when unknown.
  std::string characteristicOf(const std::string& descriptorPath) const;

  // The attribute handle of a GATT object: its "Handle" property, else the hex number its
  // object path ends with ("…/char0011" is 0x0011).
  static uint16_t handleOf(const std::string& path, const Props& props);

 private:
  const Props* props(const std::string& path, const char* interface) const;
  bool deviceInfoOf(const std::string& path, DeviceInfo& out) const;
  bool isVendorService(const std::string& path) const;
  std::string interfacePathOf(const std::string& servicePath) const;
  std::string deviceOfService(const std::string& servicePath) const;
  // A vendor service is announced (and kept in gattPaths_) once its device has resolved its
  // services, so that its characteristics and descriptors are there when it is opened.
  void announceIfResolved(const std::string& servicePath, Change& change);
  void announceServicesOf(const std::string& devicePath, Change& change);
  // Events for the state of everything under `path` (and `path` itself) being gone.
  void dropSubtree(const std::string& path, bool deviceEvents, Change& change);

  std::map<std::string, Interfaces> objects_;
  // Vendor service object -> its interface path, fixed when the service is first seen.
  std::map<std::string, std::string> gattPaths_;
};

// The error number of a BlueZ or D-Bus error name.
uint32_t errorFromName(const char* name);

}  // namespace platform::bluetooth::bluez
