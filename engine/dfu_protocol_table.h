// Which update protocol serves a device: fixed in the program, by the product of a device in
// its bootloader, by the firmware number of a receiver in application mode, and the wireless
// protocol for every paired device.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/device_record.h"
#include "engine/rova_api.h"

namespace engine {

class DFUController;
class DFUProtocol;

enum class DfuProtocolKind { None, PureHid, DuckyHid, PicoGoldie, Lite1 };

struct DfuProtocolEntry {
  DfuProtocolKind kind = DfuProtocolKind::None;
  // The receiver can update its paired devices: a recovery may try the wireless protocol.
  bool updatesPairedDevices = false;
};

// The entry for a device record (DevType, ModelID, FW).
DfuProtocolEntry SelectDfuProtocol(const ROVA_DEVICE_INFO& info);
// The entry of a bootloader product, and of a receiver's firmware number.
DfuProtocolEntry BootloaderProtocol(uint16_t productId);
DfuProtocolEntry ReceiverProtocol(uint32_t firmwareNumber);

std::unique_ptr<DFUProtocol> MakeDfuProtocol(DfuProtocolKind kind, DFUController& controller,
                                             uint32_t flags);

// The version a record's FW and BL names tell ("RQR_039_002_00021", "BL_001_004"); number 0
// when the name is not of that form.
FirmwareVersion FirmwareVersionOf(const ROVA_DEVICE_INFO& info);
uint32_t FirmwareNumberOf(const ROVA_DEVICE_INFO& info);

}  // namespace engine
