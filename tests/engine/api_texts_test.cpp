// Constant texts of the API, firmware names and the default record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/device_record.h"
#include "engine/rova_api.h"
#include "engine/text.h"

namespace {

// Codes past the known texts fall back to one text: error codes 15 and -1 give the same fallback,
// and so does event code 12.
TEST(ApiTexts, StatusAndEventTextsAndTheirFallbacks) {
  EXPECT_STREQ(Rova_ErrorToString(0), "Success");
  EXPECT_STREQ(Rova_ErrorToString(ROVA_LINK_LOSS), "Link Loss");
  EXPECT_STREQ(Rova_ErrorToString(ROVA_DEVICE_ERROR), "Device Error");
  EXPECT_STREQ(Rova_ErrorToString(14), "A DFU is in progress");
  EXPECT_STREQ(Rova_ErrorToString(15), "Rova_ErrorToString needs to be updated");
  EXPECT_STREQ(Rova_ErrorToString(-1), "Rova_ErrorToString needs to be updated");
  EXPECT_STREQ(Rova_EventToString(ROVA_EVT_DEVICE_ARRIVAL), "DEVICE ARRIVAL");
  EXPECT_STREQ(Rova_EventToString(ROVA_EVT_PAIRINGSTATUS), "PAIRING STATUS");
  EXPECT_STREQ(Rova_EventToString(12), "Rova_EventToString needs to be updated");
}

// The application reads FW back as prefix_number_release_build with each field in decimal;
// the hardware's BCD numbers written in hexadecimal give exactly those digits.
TEST(FirmwareNames, BcdVersionsReadBackAsTheirDecimalDigits) {
  // number, release and build are given in hexadecimal as the hardware's BCD; decimalRelease and
  // decimalBuild are what strtol must read back from the name.
  struct Case {
    uint32_t number, release, build;
    const char* name;
    long decimalRelease, decimalBuild;
  };
  for (const Case c : {Case{0x39, 0x02, 0x0034, "RQR_039_002_00034", 2, 34},
                       Case{0x39, 0x02, 0x0033, "RQR_039_002_00033", 2, 33},
                       Case{0x40, 0x01, 0x0020, "RQR_040_001_00020", 1, 20}}) {
    const std::string name = engine::FirmwareName("RQR", c.number, c.release, c.build);
    EXPECT_EQ(name, c.name);
    // For "RQR_039_002_00034" this gives first=3, second=7, last=11: the release is substr(8, 3) =
    // "002", which reads as 2, and the build is substr(12) = "00034", which reads as 34.
    const size_t first = name.find('_'), second = name.find('_', first + 1), last = name.rfind('_');
    EXPECT_EQ(std::strtol(name.substr(second + 1, last - second - 1).c_str(), nullptr, 10),
              c.decimalRelease);
    EXPECT_EQ(std::strtol(name.substr(last + 1).c_str(), nullptr, 10), c.decimalBuild);
  }
  EXPECT_EQ(engine::UnknownFirmwareName(), "UNK_000_000_00000");
  // The bootloader name has two three-digit fields: 0x01 gives "001" and 0x12 gives "012".
  EXPECT_EQ(engine::BootloaderName(0x01, 0x12), "BL_001_012");
}

TEST(DeviceRecords, DefaultRecordAndFreshRecord) {
  // The default record's FW is empty, while a fresh record from NewDeviceRecord carries the
  // unknown firmware name in both FW and NextFW.
  const ROVA_DEVICE_INFO* d = Rova_DefaultDeviceInfo();
  EXPECT_EQ(d->DevType, 0);
  EXPECT_EQ(d->Parent, 0xFFFFFFFFu);
  EXPECT_EQ(d->RadioType, 4);
  EXPECT_EQ(engine::recordText(d->Name), "Generic Receiver");
  EXPECT_EQ(d->RadioStatus, 3);
  EXPECT_EQ(d->Flags, 6);
  EXPECT_EQ(d->DFUStatus, 1);
  EXPECT_EQ(d->Battery, 1);
  EXPECT_EQ(engine::recordText(d->FW), "");
  const ROVA_DEVICE_INFO fresh = engine::NewDeviceRecord();
  EXPECT_EQ(engine::recordText(fresh.FW), "UNK_000_000_00000");
  EXPECT_EQ(engine::recordText(fresh.NextFW), "UNK_000_000_00000");
  EXPECT_EQ(fresh.DevType, 0);
}

TEST(DeviceRecords, TextsAreCutToTheArrayWithTheirTerminator) {
  ROVA_DEVICE_INFO info{};
  // 200 bytes are cut to the 79 that fit before the terminator at index 79.
  engine::setRecordText(info.Name, std::string(200, 'a'));
  EXPECT_EQ(engine::recordText(info.Name), std::string(79, 'a'));
  EXPECT_EQ(info.Name[79], 0);
  // A character outside the basic plane is never split at the cut.
  engine::setRecordText(info.Name, std::string(78, 'a') + "\xF0\x9F\x98\x80");
  // The four-byte character would take indexes 78 to 81, but only index 78 is left before the
  // terminator, so all of it is dropped and 78 bytes remain.
  EXPECT_EQ(engine::recordText(info.Name), std::string(78, 'a'));
  // A two-byte character that fits is kept whole.
  engine::setRecordText(info.Name, std::string_view("Tessaro \xC3\xA9"));
  EXPECT_EQ(engine::recordText(info.Name), "Tessaro \xC3\xA9");
}

}  // namespace
