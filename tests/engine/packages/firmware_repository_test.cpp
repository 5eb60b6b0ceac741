/*
 * Exercises FSRepository, which scans a folder for metafiles (plain or enciphered with
 * MetafileKeys), checks each against its file name and the device, picks a package by
 * PackageSelection and loads its image on demand. judgeFirmware and firmwareDirectory are checked
 * on top of it. The Repository fixture writes metafiles and the sample image into a TempFolder and
 * builds a fresh FSRepository for every search. Metafiles that must be skipped run as parameters
 * of BadMetafiles, each matched to the log line that gives its reason. LogCapture gathers the log
 * so that a failing check can print it.
 */
#include "engine/firmware_repository.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/hex_image.h"
#include "package_fixture.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "tools/firmware/sample_firmware.h"

namespace {

using engine::DeviceFirmware;
using engine::FirmwarePackage;
using engine::FSRepository;
using engine::MetafileKeys;
using engine::PackageSelection;
using package_test::bytesOf;
using package_test::LogCapture;
using package_test::TempFolder;

// Version parts are given as hex literals because metafile and file-name values are read as hex:
// FWNumber=39 matches number 0x39. FirmwareName prints 0x39, 0x02 and 0x0034 as RQR_039_002_00034.
// A hardware revision of 0 is left as the default.
DeviceFirmware receiverAt(uint32_t number, uint32_t release, uint32_t build,
                          uint32_t hardwareRevision = 0) {
  DeviceFirmware device;
  device.version.prefix = "RQR";
  device.version.number = number;
  device.version.release = release;
  device.version.build = build;
  device.hardwareRevision = hardwareRevision;
  return device;
}

// The text of a metafile: [FirmwareData] with these values, then `more` (further sections).
class Meta {
 public:
  Meta& number(std::string v) { return set(number_, v); }
  Meta& release(std::string v) { return set(release_, v); }
  Meta& build(std::string v) { return set(build_, v); }
  Meta& hwRev(std::string v) { return set(hwRev_, v); }
  Meta& location(std::string v) { return set(location_, v); }
  Meta& family(std::string v) { return set(family_, v); }
  Meta& more(std::string v) { return set(more_, v); }

  std::string text() const {
    return "[FirmwareData]\nFWNumber=" + number_ + "\nFWRelease=" + release_ +
           "\nFWBuild=" + build_ + "\nHWRev=" + hwRev_ + "\nLocation=" + location_ +
           "\nDstFamily=" + family_ + "\n" + more_;
  }

 private:
  // Takes the value by non-const reference and moves it into the field. Each public setter passes
  // its own by-value parameter, so the caller's string is untouched. Returning *this lets setters
  // be chained.
  Meta& set(std::string& field, std::string& value) {
    field = std::move(value);
    return *this;
  }
  // The defaults describe version 39.02.0034 of family RQR, which agrees with the file name
  // RQR_39_02_0034.ini used by most tests. Changing one value breaks the agreement in that value
  // alone.
  std::string number_ = "39";
  std::string release_ = "02";
  std::string build_ = "0034";
  std::string hwRev_ = "0";
  std::string location_ = "image.hex";
  std::string family_ = "RQR";
  std::string more_;
};

// An enciphered metafile with one byte changed by `mutate`.
std::string enciphered(const std::string& text,
                       const std::function<void(std::vector<uint8_t>&)>& mutate) {
  // Enciphers with the default keys, which are also the fixture's keys_, and dereferences the
  // result without checking it. mutate then edits the bytes before they are returned as text.
  std::vector<uint8_t> file = *engine::encipherMetafile(bytesOf(text), MetafileKeys::defaults());
  mutate(file);
  return std::string(file.begin(), file.end());
}

class Repository : public ::testing::Test {
 protected:
  Repository() : folder_("firmware-repository") {}

  // A package of the folder: its metafile (plain or enciphered) and its image.
  void addPackage(const std::string& iniName, const std::string& ini, bool enciphered = true,
                  const std::string& image = "image.hex") {
    // Enciphered metafiles use the same keys_ as the fixture's repositories. Callers whose text is
    // already enciphered pass false so that it is written as it is.
    if (enciphered) {
      folder_.write(iniName, *engine::encipherMetafile(bytesOf(ini), keys_));
    } else {
      folder_.write(iniName, ini);
    }
    if (!image.empty()) folder_.write(image, hex_);
  }

  std::optional<FirmwarePackage> find(const DeviceFirmware& device,
                                      PackageSelection selection = PackageSelection::NewestNewer) {
    // Builds a new repository per call, so the search reflects whatever was written to the folder
    // since the last one.
    FSRepository repository(folder_.str(), keys_);
    return repository.findPackage(device, selection);
  }

  const MetafileKeys keys_ = MetafileKeys::defaults();
  const std::string hex_ = sample_firmware::makeReceiverHex();
  TempFolder folder_;
};

TEST_F(Repository, SamplePackagePlainAndEncipheredIsJudged) {
  for (bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "plain");
    // Emptying and recreating the folder keeps the plain run's metafile from being found in the
    // enciphered run.
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    addPackage("RQR_39_02_0034.ini", Meta().location("RQR_39_02_0034.hex").text(), enciphered,
               "RQR_39_02_0034.hex");
    FSRepository repository(folder_.str(), keys_);

    struct Case {
      DeviceFirmware device;
      int32_t status;
      const char* next;
    };
    // A device below 39.02.0034 (39.01.0020 or 39.02.0033) is offered the package, which is named
    // as next firmware. A device at or above it, or with another firmware number, is up to date,
    // and its own version is reported as next.
    for (const Case& c : {
             Case{receiverAt(0x39, 0x01, 0x0020), ROVA_DFU_STATUS_AVAILABLE, "RQR_039_002_00034"},
             Case{receiverAt(0x39, 0x02, 0x0033), ROVA_DFU_STATUS_AVAILABLE, "RQR_039_002_00034"},
             Case{receiverAt(0x39, 0x02, 0x0034), ROVA_DFU_STATUS_UPTODATE, "RQR_039_002_00034"},
             Case{receiverAt(0x39, 0x03, 0x0001), ROVA_DFU_STATUS_UPTODATE, "RQR_039_003_00001"},
             // Another firmware number is another product line: nothing on offer.
             Case{receiverAt(0x40, 0x01, 0x0001), ROVA_DFU_STATUS_UPTODATE, "RQR_040_001_00001"},
         }) {
      SCOPED_TRACE(engine::FirmwareName(c.device.version));
      const engine::FirmwareOffer offer = engine::judgeFirmware(repository, c.device);
      EXPECT_EQ(offer.dfuStatus, c.status);
      EXPECT_EQ(offer.nextFirmware, c.next);
    }

    // The package found loads, and its image is the 1,919 lines of the sample.
    auto package =
        repository.findPackage(receiverAt(0x39, 0x01, 0x0020), PackageSelection::NewestNewer);
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->imagePath, (folder_.path() / "RQR_39_02_0034.hex").string());
    // findPackage leaves the image empty. loadImage reads the file at imagePath into image and
    // returns ROVA_SUCCESS.
    ASSERT_EQ(repository.loadImage(*package), ROVA_SUCCESS);
    EXPECT_EQ(package->image.size(), hex_.size());
    const auto lines = engine::filterHex(package->image, {0x0800, 0x7FEF, 0x0200},
                                         engine::LineGrouping::RamBuffer);
    EXPECT_EQ(lines.lines.size(), 1919u);
  }
}

// The package the build generates, in both forms.
TEST(SamplePackage, PlainAndEncipheredFoldersOfferItToOlderReceivers) {
  for (const char* folder : {SAMPLE_REPOSITORY, SAMPLE_ENCIPHERED_REPOSITORY}) {
    SCOPED_TRACE(folder);
    // Records which folder this pass is on, so the check below can confirm that its metafile
    // really is in the expected form.
    const bool enciphered = std::string(folder) == SAMPLE_ENCIPHERED_REPOSITORY;
    const auto metafile = platform::fs::readFile(std::string(folder) + "/RQR_39_02_0034.ini", 4096);
    ASSERT_TRUE(metafile.has_value());
    // decipherMetafile also accepts plain text and reports through enciphered whether its input
    // was enciphered. The build's two folders differ in exactly that flag.
    EXPECT_EQ(engine::decipherMetafile(*metafile, MetafileKeys::defaults())->enciphered,
              enciphered);

    FSRepository repository(folder);  // the keys of a machine without settings
    LogCapture log;
    EXPECT_EQ(engine::judgeFirmware(repository, receiverAt(0x39, 0x01, 0x0020)).dfuStatus,
              ROVA_DFU_STATUS_AVAILABLE)
        << log.all();
    // 39.02.0021 is below the package's 39.02.0034 by build alone, which is enough for the package
    // to be named next.
    EXPECT_EQ(engine::judgeFirmware(repository, receiverAt(0x39, 0x02, 0x0021)).nextFirmware,
              "RQR_039_002_00034");
    EXPECT_EQ(engine::judgeFirmware(repository, receiverAt(0x39, 0x02, 0x0034)).dfuStatus,
              ROVA_DFU_STATUS_UPTODATE);

    auto package =
        repository.findPackage(receiverAt(0x39, 0x01, 0x0020), PackageSelection::NewestNewer);
    ASSERT_TRUE(package.has_value());
    ASSERT_EQ(repository.loadImage(*package), ROVA_SUCCESS);
    EXPECT_EQ(
        engine::filterHex(package->image, {0x0800, 0x7FEF, 0x0200}, engine::LineGrouping::RamBuffer)
            .lines.size(),
        1919u);
  }
}

// Each metafile alone in the folder (with a good image beside it) is skipped, with the log
// line that says why.
struct BadMetafile {
  const char* what;
  const char* name;
  std::string ini;
  const char* log;
  bool enciphered = true;
  // By default the device is 39.01.0020 with hardware revision 3, which the default metafile
  // (HWRev 0) would fit. Only the defect in each case's metafile can therefore make the search
  // fail.
  DeviceFirmware device = receiverAt(0x39, 0x01, 0x0020, 3);
};

// Combines the fixture's folder and helpers with one BadMetafile per test.
class BadMetafiles : public Repository, public ::testing::WithParamInterface<BadMetafile> {};

TEST_P(BadMetafiles, AreSkippedWithTheirReason) {
  const BadMetafile& c = GetParam();
  // Beside the folder: what a Location leading out of it would reach.
  TempFolder outside("outside");
  outside.write("image.hex", hex_);
  // Inside the firmware folder, elsewhere leads to the outside folder and link.hex leads to the
  // image in it.
  std::filesystem::create_directory_symlink(outside.path(), folder_.path() / "elsewhere");
  std::filesystem::create_symlink(outside.path() / "image.hex", folder_.path() / "link.hex");
  // Links to what does not exist yet, outside: they must not count as inside meanwhile.
  std::filesystem::create_symlink(outside.path() / "later.hex", folder_.path() / "later.hex");
  // A relative target that climbs out of the firmware folder to a path that does not exist.
  std::filesystem::create_symlink("../outside/later", folder_.path() / "later-folder");
  // hop.hex leads to later-hop.hex, which leads to a missing file outside: a two-step chain whose
  // end lies out of the folder.
  std::filesystem::create_symlink("later-hop.hex", folder_.path() / "hop.hex");
  std::filesystem::create_symlink(outside.path() / "later.hex", folder_.path() / "later-hop.hex");

  addPackage(c.name, c.ini, c.enciphered);
  LogCapture log;
  // The only metafile is bad, so no package is found, and the log must carry the reason this case
  // expects.
  EXPECT_FALSE(find(c.device).has_value());
  EXPECT_TRUE(log.contains(c.log)) << log.all();
}

// The default metafile, matching kSampleName, which the enciphered cases alter after enciphering.
const std::string kMeta = Meta().text();

const char kSampleName[] = "RQR_39_02_0034.ini";

// The numbers in the messages are hex fields shown in decimal. FWNumber 38 reads as 0x38 = 56
// against the name's 0x39 = 57, and 139 reads as 0x139 = 313. FWRelease 3 is 3 against 02 = 2, and
// FWBuild 35 is 0x35 = 53 against 0x34 = 52. The last three cases already hold enciphered bytes,
// so they pass false and are written unchanged. BadChainCheck flips the top bit of the last byte.
INSTANTIATE_TEST_SUITE_P(
    Folder, BadMetafiles,
    ::testing::Values(
        BadMetafile{"NameWithoutBuild", "RQR_39_02.ini", kMeta,
                    "RQR_39_02.ini file skipped. File name parsing error"},
        BadMetafile{"NoFirmwareDataSection", kSampleName, "[Firmware]\nFWNumber=39\n",
                    "No [FirmwareData] section"},
        BadMetafile{"MissingKey", kSampleName, Meta().location("").text(), "Key Location missing"},
        BadMetafile{"EmptyFamily", kSampleName, Meta().family("").text(), "Key DstFamily missing"},
        BadMetafile{"WrongFamily", kSampleName, Meta().family("rqr").text(),
                    "Redundant check on destination Device Family failed"},
        BadMetafile{"WrongNumber", kSampleName, Meta().number("38").text(),
                    "Redundant check on FW Number version failed INI[56] NAME[57]"},
        BadMetafile{"NumberPastItsField", kSampleName, Meta().number("139").text(),
                    "Redundant check on FW Number version failed INI[313] NAME[57]"},
        BadMetafile{"WrongRelease", kSampleName, Meta().release("3").text(),
                    "Redundant check on FW Release failed INI[3] NAME[2]"},
        BadMetafile{"WrongBuild", kSampleName, Meta().build("35").text(),
                    "Redundant check on FW Build version failed INI[53] NAME[52]"},
        BadMetafile{"HardwareRevisionOutOfRange", kSampleName, Meta().hwRev("10000").text(),
                    "HWRev [10000] is out of range"},
        BadMetafile{"OtherHardware", kSampleName, Meta().hwRev("4").text(),
                    "RQR_39_02_0034.ini file skipped due to HW Revision check."},
        BadMetafile{"NewerEngine", kSampleName,
                    Meta()
                        .more("[MinimumRequirements]\nMinSWVersionMajor=2\n"
                              "MinSWVersionMinor=10\nMinSWVersionBuild=14\n")
                        .text(),
                    "RQR_39_02_0034.ini file skipped due to SW Version check."},
        BadMetafile{"NewerFirmwareNeeded", kSampleName,
                    Meta()
                        .more("[MinimumRequirements]\nMinFWVersionNumber=39\n"
                              "MinFWVersionRelease=01\nMinFWVersionBuild=21\n")
                        .text(),
                    "RQR_39_02_0034.ini file skipped due to FW Version check."},
        BadMetafile{"OverrideOutOfRange", kSampleName,
                    Meta().more("[FirmwareProtocolOverrides]\nPingDelayInMS=4294967296\n").text(),
                    "PingDelayInMS [4294967296] is out of range"},
        BadMetafile{"LocationAbsolute", kSampleName, Meta().location("/etc/passwd").text(),
                    "Location [/etc/passwd] leads out of the firmware folder"},
        BadMetafile{"LocationDotDot", kSampleName, Meta().location("../outside/image.hex").text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationDotDotBackslashes", kSampleName,
                    Meta().location("sub\\..\\..\\outside\\image.hex").text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationLinkOut", kSampleName, Meta().location("link.hex").text(),
                    "Location [link.hex] leads out of the firmware folder"},
        BadMetafile{"LocationThroughLinkedFolder", kSampleName,
                    Meta().location("elsewhere/image.hex").text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationIsTheFolder", kSampleName, Meta().location(".").text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationDanglingLinkOut", kSampleName, Meta().location("later.hex").text(),
                    "Location [later.hex] leads out of the firmware folder"},
        BadMetafile{"LocationThroughDanglingFolderLink", kSampleName,
                    Meta().location("later-folder/image.hex").text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationWithANulByte", kSampleName,
                    Meta().location(std::string("\0\0sub\\image.hex", 15)).text(),
                    "leads out of the firmware folder"},
        BadMetafile{"LocationLinkToADanglingLinkOut", kSampleName,
                    Meta().location("hop.hex").text(), "leads out of the firmware folder"},
        BadMetafile{"OneByteTooLong", kSampleName,
                    enciphered(kMeta, [](std::vector<uint8_t>& file) { file.push_back(0); }),
                    "Buffering error for the Blowfish algorithm", false},
        BadMetafile{"LengthNearItsLimit", kSampleName,
                    enciphered(kMeta,
                               [](std::vector<uint8_t>& file) {
                                 // Truncates or pads the enciphered file to 140 bytes and writes
                                 // F9 FF FF FF at offsets 128 to 131. Deciphering must then report
                                 // a buffering error.
                                 file.resize(140);
                                 for (int i = 0; i < 4; ++i) file[128 + i] = 0xFF;
                                 file[128] = 0xF9;
                               }),
                    "Buffering error for the Blowfish algorithm", false},
        BadMetafile{"BadChainCheck", kSampleName,
                    enciphered(kMeta, [](std::vector<uint8_t>& file) { file.back() ^= 0x80; }),
                    "RQR_39_02_0034.ini file skipped. File decryption failed", false}),
    [](const ::testing::TestParamInfo<BadMetafile>& info) { return info.param.what; });

TEST_F(Repository, DecipheringFailureNamesTheMetafile) {
  // With one byte appended after enciphering, the file can no longer be deciphered. The log must
  // then name the metafile by its full path in the folder.
  std::vector<uint8_t> file = *engine::encipherMetafile(bytesOf(kMeta), keys_);
  file.push_back(0);
  folder_.write("RQR_39_02_0034.ini", file);
  LogCapture log;
  EXPECT_FALSE(find(receiverAt(0x39, 0x01, 0x0020)).has_value());
  EXPECT_TRUE(
      log.contains("Decryption failed for metafile [" + folder_.str() + "/RQR_39_02_0034.ini]"))
      << log.all();
  // Parsed in memory: nothing is left in the temporary folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "DFUTempFile.ini"));
}

TEST_F(Repository, PackagesThatFit) {
  struct Case {
    const char* what;
    std::string ini;
    DeviceFirmware device;
    std::string location = "image.hex";
  };
  folder_.write("images/RQR.hex", hex_);
  // A relative link created inside the folder that points at image.hex in the same folder.
  std::filesystem::create_symlink("image.hex", folder_.path() / "inside.hex");
  for (const Case& c : {
           // HWRev 0 on either side fits any hardware. MinSWVersion 2.10.13 fits this engine,
           // where 2.10.14 in BadMetafiles does not. MinFWVersion 39.01.20 fits a device at
           // exactly 39.01.0020, where 39.01.21 does not. Backslashes in Location are taken as
           // folder separators.
           Case{"any hardware", kMeta, receiverAt(0x39, 0x01, 0x0020, 7)},
           Case{"device of any hardware", Meta().hwRev("7").text(),
                receiverAt(0x39, 0x01, 0x0020, 0)},
           Case{"same hardware", Meta().hwRev("7").text(), receiverAt(0x39, 0x01, 0x0020, 7)},
           Case{"this engine",
                Meta()
                    .more("[MinimumRequirements]\nMinSWVersionMajor=2\n"
                          "MinSWVersionMinor=10\nMinSWVersionBuild=13\n")
                    .text(),
                receiverAt(0x39, 0x01, 0x0020)},
           Case{"firmware at the minimum",
                Meta()
                    .more("[MinimumRequirements]\nMinFWVersionNumber=39\n"
                          "MinFWVersionRelease=01\nMinFWVersionBuild=20\n")
                    .text(),
                receiverAt(0x39, 0x01, 0x0020)},
           Case{"subfolder in Windows form", Meta().location("images\\RQR.hex").text(),
                receiverAt(0x39, 0x01, 0x0020), "images/RQR.hex"},
           Case{"link inside the folder", Meta().location("inside.hex").text(),
                receiverAt(0x39, 0x01, 0x0020), "image.hex"},
       }) {
    SCOPED_TRACE(c.what);
    // Every case writes the same metafile name and replaces the previous case's metafile, so the
    // folder holds one package at a time.
    addPackage("RQR_39_02_0034.ini", c.ini);
    LogCapture log;
    auto package = find(c.device);
    ASSERT_TRUE(package.has_value()) << log.all();
    // imagePath is the resolved file: for the link inside.hex it is image.hex, and images\RQR.hex
    // becomes images/RQR.hex.
    EXPECT_EQ(package->imagePath, (folder_.path() / c.location).string());
  }
}

// A link put in the image's place (or in place of a folder on its way) after the search is
// not followed when the image is loaded; the image itself still loads.
TEST_F(Repository, TheImageIsLoadedWithoutFollowingALinkPutInItsPlace) {
  TempFolder outside("outside");
  // An outside copy of the image at the same relative path, which the swapped-in links point to.
  outside.write("images/RQR.hex", hex_);
  struct Case {
    const char* what;
    std::function<void()> swap;
    ROVASTATUS status;
  };
  const std::filesystem::path images = folder_.path() / "images";
  for (const Case& c : {
           Case{"untouched", [] {}, ROVA_SUCCESS},
           Case{"image replaced by a link",
                [&] {
                  std::filesystem::remove(images / "RQR.hex");
                  std::filesystem::create_symlink(outside.path() / "images/RQR.hex",
                                                  images / "RQR.hex");
                },
                ROVA_RESOURCE_ERROR},
           Case{"folder replaced by a link",
                [&] {
                  std::filesystem::remove_all(images);
                  std::filesystem::create_directory_symlink(outside.path() / "images", images);
                },
                ROVA_RESOURCE_ERROR},
       }) {
    SCOPED_TRACE(c.what);
    // Removing images first drops any link the previous case left, so addPackage can write a real
    // folder and file again.
    std::filesystem::remove_all(images);
    addPackage("RQR_39_02_0034.ini", Meta().location("images/RQR.hex").text(), true,
               "images/RQR.hex");
    FSRepository repository(folder_.str(), keys_);
    auto package =
        repository.findPackage(receiverAt(0x39, 0x01, 0x0020), PackageSelection::NewestNewer);
    ASSERT_TRUE(package.has_value());
    // The swap happens after findPackage has accepted the path, so only loadImage can notice it.
    c.swap();
    LogCapture log;
    EXPECT_EQ(repository.loadImage(*package), c.status);
    // A refused load leaves image empty and logs the reading failure, while the untouched case
    // fills it.
    EXPECT_EQ(package->image.empty(), c.status != ROVA_SUCCESS);
    if (c.status != ROVA_SUCCESS) {
      EXPECT_TRUE(log.contains("reading failed!")) << log.all();
    }
  }
}

TEST_F(Repository, MetafileValuesReachThePackage) {
  addPackage("RQR_39_02_0034.ini",
             "[FirmwareData]\nFWNumber=39\nFWRelease=2\nFWBuild=34\nHWRev=1A\n"
             "Location=image.hex\nDstFamily=RQR\n"
             "[MinimumRequirements]\nMinSWVersionMajor=2\nMinSWVersionMinor=9\n"
             "MinSWVersionBuild=100\nMinFWVersionNumber=39\nDowngradeAllowNumber=39\n"
             "DowngradeAllowRelease=1\nDowngradeAllowBuild=10\n"
             "[FirmwareProtocolOverrides]\nMaxSinglePacketAttempts=3\n"
             "MaxTimeRequiredForCRCInMS=6000\nMaxTimeRequiredForUSBEnumInMS=70000\n"
             "PingDelayInMS=250\nMaxDFUAckTimeInMS=21000\nTotalAcceptableDelayInMS=4000\n");
  // The device's hardware revision 0x1A equals the metafile's HWRev=1A, so the package fits.
  auto package = find(receiverAt(0x39, 0x01, 0x0020, 0x1A));
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->name(), "RQR_039_002_00034");
  // Firmware fields are read as hex and the rest as decimal. HWRev=1A gives 0x1A, and
  // DowngradeAllow 39/1/10 gives {0x39, 1, 0x10}. MinSWVersion 2/9/100 stays {2, 9, 100}, and
  // overrides such as 70000 stay 70000. Only MinFWVersionNumber is given, so its release and build
  // are 0.
  EXPECT_EQ(package->hardwareRevision, 0x1Au);
  EXPECT_EQ(package->minSoftware, (engine::SoftwareVersion{2, 9, 100}));
  EXPECT_EQ(package->minFirmware, (engine::FirmwareLevel{0x39, 0, 0}));
  EXPECT_EQ(package->downgradeLimit, (engine::FirmwareLevel{0x39, 1, 0x10}));
  EXPECT_EQ(package->overrides.maxSinglePacketAttempts, 3u);
  EXPECT_EQ(package->overrides.maxTimeRequiredForCrcMs, 6000u);
  EXPECT_EQ(package->overrides.maxTimeRequiredForUsbEnumMs, 70000u);
  EXPECT_EQ(package->overrides.pingDelayMs, 250u);
  EXPECT_EQ(package->overrides.maxDfuAckTimeMs, 21000u);
  EXPECT_EQ(package->overrides.totalAcceptableDelayMs, 4000u);
  EXPECT_TRUE(package->image.empty());  // loaded on demand
}

TEST_F(Repository, SelectionAmongSeveralPackages) {
  // Every package shares image.hex, and each metafile's values match its name, so only version,
  // family and number decide the choice.
  auto add = [&](const char* name, const char* n, const char* r, const char* b) {
    addPackage(name, "[FirmwareData]\nFWNumber=" + std::string(n) + "\nFWRelease=" + r +
                         "\nFWBuild=" + b + "\nHWRev=0\nLocation=image.hex\nDstFamily=RQR\n");
  };
  add("RQR_24_02_0005.ini", "24", "02", "0005");
  add("RQR_24_03_0001.ini", "24", "03", "0001");
  add("RQR_24_01_0009.ini", "24", "01", "0009");
  add("RQM_24_09_0001.ini", "24", "09", "0001");  // another device family
  add("RQR_25_09_0001.ini", "25", "09", "0001");  // another firmware number

  struct Case {
    DeviceFirmware device;
    PackageSelection selection;
    const char* expected;  // "" for none
  };
  // NewestNewer takes the highest strictly newer version within family RQR and number 0x24,
  // ignoring RQM_24 and RQR_25: from 24.01.0001 it gives 24.03.0001, and from 24.03.0001 nothing.
  // NewestOlder takes the highest strictly older version: from 24.03.0002 it gives 24.03.0001, and
  // from 24.02.0005 it skips the equal package and gives 24.01.0009. From 24.01.0009 it gives
  // nothing.
  for (const Case& c : {
           Case{receiverAt(0x24, 0x01, 0x0001), PackageSelection::NewestNewer, "RQR_024_003_00001"},
           Case{receiverAt(0x24, 0x03, 0x0001), PackageSelection::NewestNewer, ""},
           Case{receiverAt(0x24, 0x03, 0x0002), PackageSelection::NewestOlder, "RQR_024_003_00001"},
           Case{receiverAt(0x24, 0x02, 0x0005), PackageSelection::NewestOlder, "RQR_024_001_00009"},
           Case{receiverAt(0x24, 0x01, 0x0009), PackageSelection::NewestOlder, ""},
       }) {
    SCOPED_TRACE(engine::FirmwareName(c.device.version));
    auto package = find(c.device, c.selection);
    EXPECT_EQ(package ? package->name() : "", c.expected);
  }
}

// A missing file gives ROVA_RESOURCE_ERROR and the reading-failure log line. Once the file exists,
// the same package loads it byte for byte.
TEST_F(Repository, LoadImage) {
  FSRepository repository(folder_.str(), keys_);
  FirmwarePackage package;
  package.imagePath = (folder_.path() / "missing.hex").string();
  LogCapture log;
  EXPECT_EQ(repository.loadImage(package), ROVA_RESOURCE_ERROR);
  EXPECT_TRUE(log.contains("reading failed!"));

  folder_.write("image.hex", hex_);
  package.imagePath = (folder_.path() / "image.hex").string();
  EXPECT_EQ(repository.loadImage(package), ROVA_SUCCESS);
  EXPECT_EQ(std::string(package.image.begin(), package.image.end()), hex_);
}

TEST_F(Repository, SettingsChangeTheKeysWithoutARestart) {
  // Enciphers with a pass phrase other than the default, which the repository can use only once
  // the phrase is in the settings.
  MetafileKeys own = MetafileKeys::defaults();
  own.passPhrase = u"a phrase of this machine";
  folder_.write("RQR_39_02_0034.ini", *engine::encipherMetafile(bytesOf(kMeta), own));
  folder_.write("image.hex", hex_);
  FSRepository repository(folder_.str());  // reads the settings at every search
  // Without the setting, the default keys cannot decipher the metafile, so nothing is found.
  EXPECT_FALSE(repository.findPackage(receiverAt(0x39, 1, 1), PackageSelection::NewestNewer));

  package_test::EngineSettings settings;
  const platform::registry::Key& key = settings.key();
  // writeString returns 0 on success.
  ASSERT_EQ(key.writeString(engine::kPassPhraseValue, "a phrase of this machine"), 0);
  // The same repository object now finds the package, so the new pass phrase was read at this
  // search.
  EXPECT_TRUE(repository.findPackage(receiverAt(0x39, 1, 1), PackageSelection::NewestNewer));
}

TEST(FirmwareDirectory, BesideTheProgramElseTheSetting) {
  TempFolder program("program");
  LogCapture log;
  // With no Firmware folder beside the program and no DFUBinaryPath setting, the result is empty
  // and the failure is logged with error 2.
  EXPECT_EQ(engine::firmwareDirectory(program.str()), "");
  EXPECT_TRUE(log.contains("NO key available/readable with the needed DFU Binary path [Error 2]"))
      << log.all();
  // A folder of no name offers nothing, wherever the process runs.
  EXPECT_FALSE(FSRepository("").findPackage(receiverAt(0x39, 1, 1), PackageSelection::NewestNewer));

  package_test::EngineSettings settings;
  const platform::registry::Key& key = settings.key();
  ASSERT_EQ(key.writeString("DFUBinaryPath", "/srv/firmware"), 0);
  // The setting is used while no Firmware folder is beside the program.
  EXPECT_EQ(engine::firmwareDirectory(program.str()), "/srv/firmware");

  std::filesystem::create_directory(program.path() / "Firmware");
  // A Firmware folder beside the program takes precedence over the setting.
  EXPECT_EQ(engine::firmwareDirectory(program.str()), program.str() + "/Firmware");
}

}  // namespace
