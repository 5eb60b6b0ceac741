// What a simulated device model offers to the simulated HID backend, and what the backend
// offers back to the model while it is plugged in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace sim {

// Identity and collections of a device, taken by the backend each time it is plugged.
struct DeviceDescription {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t version = 0;
  uint16_t bus = platform::hid::kBusUsb;
  std::string product;
  std::string serial;  // on Bluetooth: the device's address
  std::string phys;    // on Bluetooth: the address of the radio it is linked through
  // The USB port it is plugged into; empty: a port of its own, kept when the same device
  // object is plugged again (as a device that restarts in another mode comes back there).
  std::string port;
  std::vector<platform::hid::Caps> collections;
};

// A vendor collection with one input and one output value capability under `reportId`,
// both `reportLength` bytes long with the report id (as the vendor's devices expose them).
platform::hid::Caps vendorCollection(uint16_t usagePage, uint16_t usage, uint8_t reportId,
                                     uint16_t reportLength);

// The bus side, as a device model sees it. Calls may come from any thread; none blocks
// for long and none calls back into the calling model while holding a lock.
class SimDevice;

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // Delivers an input report to every open handle of the plug's collections that carry
  // its report id. False when that plug is no longer present.
  virtual bool sendInput(uint64_t plugId, std::vector<uint8_t> report) = 0;
  // Removes the plug (readers see "device not connected", listeners a removal).
  virtual void unplug(uint64_t plugId) = 0;
  // Plugs a device (again) with fresh paths; returns its plug id (0 when the host is
  // shutting down).
  virtual uint64_t plug(std::shared_ptr<SimDevice> device) = 0;
};

class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual DeviceDescription describe() const = 0;
  // The device is present as `plugId` until onUnplugged(plugId). `host` is held weakly.
  virtual void onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) = 0;
  virtual void onUnplugged(uint64_t plugId) = 0;
  // One output report written to collection `collection` of the plug. Must only queue:
  // the writer's thread is waiting.
  virtual void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) = 0;
};

}  // namespace sim
