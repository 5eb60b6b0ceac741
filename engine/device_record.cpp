/*
 * Builds the texts stored in device records (firmware and bootloader names, the unknown name) and
 * maps device types to name prefixes and kind words. It also makes fresh records, holds the one
 * constant record of the generic receiver (exported to C callers), and renders a record as lines
 * of text.
 */
#include "engine/device_record.h"

#include "engine/text.h"

namespace engine {

std::string FirmwareName(std::string_view prefix, uint32_t number, uint32_t release,
                         uint32_t build) {
  // The numbers are printed in hexadecimal with zero padding: number 0x39, release 2, build 0x34
  // under "RQR" give "RQR_039_002_00034". Values wider than the field are printed in full, not
  // cut.
  return format("%s_%03x_%03x_%05x", std::string(prefix).c_str(), number, release, build);
}

std::string BootloaderName(uint32_t major, uint32_t minor) {
  return format("BL_%03x_%03x", major, minor);
}

// All zeros give "UNK_000_000_00000", the text NewDeviceRecord writes into FW and NextFW.
std::string UnknownFirmwareName() {
  return FirmwareName("UNK", 0, 0, 0);
}

// Several types share a prefix: 1, 5, 7 and 8 all give "RQM", and 2 and 3 both give "RQK", while
// KindWord below tells 2 and 3 apart.
const char* FirmwarePrefix(int32_t devType) {
  switch (devType) {
    case 0:
      return "RQR";
    case 1:
    case 5:
    case 7:
    case 8:
      return "RQM";
    case 2:
    case 3:
      return "RQK";
    default:
      return "UNK";
  }
}

const char* KindWord(int32_t devType) {
  switch (devType) {
    case 0:
      return "rcv";
    case 1:
    case 5:
    case 7:
    case 8:
      return "mse";
    case 2:
      return "kbd";
    case 3:
      return "nmp";
    default:
      return "dev";
  }
}

// The braces zero every number and text before the two firmware fields are set.
ROVA_DEVICE_INFO NewDeviceRecord() {
  ROVA_DEVICE_INFO info{};
  setRecordText(info.FW, UnknownFirmwareName());
  setRecordText(info.NextFW, UnknownFirmwareName());
  return info;
}

const ROVA_DEVICE_INFO& DefaultDeviceRecord() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe
  // under C++11 rules.
  static const ROVA_DEVICE_INFO record = [] {
    ROVA_DEVICE_INFO r{};
    r.DevType = ROVA_DEVTYPE_RECEIVER;
    r.Parent = 0xFFFFFFFFu;
    r.RadioType = 4;
    r.ModelID = 0;
    setRecordText(r.Name, std::string_view("Generic Receiver"));
    r.RadioStatus = ROVA_LOCKIDLE;
    r.Flags = 6;
    r.Slider = 0;
    r.DFUStatus = ROVA_DFU_STATUS_UPTODATE;
    r.Battery = 1;
    return r;
  }();
  return record;
}

// The strings recordText returns are temporaries that live until the end of this full expression,
// so their c_str pointers stay valid through format.
std::string DumpDeviceRecord(const ROVA_DEVICE_INFO& i) {
  return format(
      "DevType [%d]\nParent [0X%x]\nRadioType [%d]\nModelID [0X%x]\nName [%s]\nRadioStatus "
      "[%d]\nFlags [%d]\nSlider [%d]\nDFUStatus [%d]\nBattery [%d]\nSN [%s]\nFW [%s]\nNextFW [%s]",
      i.DevType, i.Parent, i.RadioType, i.ModelID, recordText(i.Name).c_str(), i.RadioStatus,
      i.Flags, i.Slider, i.DFUStatus, i.Battery, recordText(i.SN).c_str(), recordText(i.FW).c_str(),
      recordText(i.NextFW).c_str());
}

}  // namespace engine

// C linkage with a pointer to the static record, which lives until the program ends.
extern "C" const ROVA_DEVICE_INFO* Rova_DefaultDeviceInfo(void) {
  return &engine::DefaultDeviceRecord();
}
