// Device records (ROVA_DEVICE_INFO) and the names the engine writes into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/rova_api.h"

namespace engine {

// A firmware version as devices report it. The numbers are BCD on the Arvex hardware, so
// their hexadecimal form reads as the decimal version ("RQR_039_002_00034" is 39.2.34).
struct FirmwareVersion {
  std::string prefix = "UNK";  // three letters: the device kind ("RQR") or the image family
  uint32_t number = 0;
  uint32_t release = 0;
  uint32_t build = 0;
  uint32_t bootloaderMajor = 0;
  uint32_t bootloaderMinor = 0;
  uint32_t hardwareRevision = 0;  // 0: any, or not known
};

// "%s_%03x_%03x_%05x": prefix, number, release, build.
std::string FirmwareName(std::string_view prefix, uint32_t number, uint32_t release,
                         uint32_t build);
inline std::string FirmwareName(const FirmwareVersion& v) {
  return FirmwareName(v.prefix, v.number, v.release, v.build);
}
// "BL_%03x_%03x".
std::string BootloaderName(uint32_t major, uint32_t minor);
// The name that stands for "no version known": "UNK_000_000_00000".
std::string UnknownFirmwareName();

// Firmware prefix and short kind word of a DevType: 0 "RQR"/"rcv"; 1, 5, 7, 8 "RQM"/"mse";
// 2 "RQK"/"kbd"; 3 "RQK"/"nmp"; otherwise "UNK"/"dev".
const char* FirmwarePrefix(int32_t devType);
const char* KindWord(int32_t devType);

// A fresh record: every number 0, texts empty, FW and NextFW the unknown name.
ROVA_DEVICE_INFO NewDeviceRecord();

// The constant record of the generic receiver (handle 0xFFFFFFFF).
const ROVA_DEVICE_INFO& DefaultDeviceRecord();

// The multi-line rendering used in job descriptions and dumps.
std::string DumpDeviceRecord(const ROVA_DEVICE_INFO& info);

}  // namespace engine
