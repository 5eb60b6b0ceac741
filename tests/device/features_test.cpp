// Feature discovery, the registry and the core features against the simulated mouse.
#include "devio/feature0000_root.h"
#include "devio/feature0001_feature_set.h"
#include "devio/feature0003_firmware_info.h"
#include "devio/feature0005_device_name_type.h"
#include "devio/feature0020_config_change.h"
#include "devio/feature_registry.h"
#include "tests/device/device_fixture.h"

namespace devtest {
namespace {

using devio::IFeature0003FirmwareInfo;
using devio::IFeature0005DeviceNameType;

// After a full load the list holds exactly these ids in this order, so the list order follows the
// feature index. The class checks cover only the first five entries; the later ids are checked by
// id alone.
TEST_F(DeviceTest, FeaturesLoadInIndexOrderWithTheirClasses) {
  makeDevice();
  auto list = device->features();
  std::vector<int> ids;
  for (const auto& f : list) ids.push_back(f->id());
  EXPECT_EQ(ids,
            (std::vector<int>{0x0000, 0x0001, 0x0003, 0x0005, 0x0020, 0x00C2, 0x1300, 0x8100}));
  // Asserted before indexing, so a short list stops the test here instead of reading past the end
  // at list[4].
  ASSERT_EQ(list.size(), 8u);
  EXPECT_NE(std::dynamic_pointer_cast<devio::Feature0000Root>(list[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::Feature0001FeatureSet>(list[1]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::Feature0003FirmwareInfo>(list[2]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::Feature0005DeviceNameType>(list[3]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<devio::Feature0020ConfigChange>(list[4]), nullptr);
  // The entry at position 2 reports index 2, so a feature's index matches its place in the list.
  EXPECT_EQ(list[2]->index(), 2);
  EXPECT_EQ(list[2]->version(), 2);
  // The identity: type, prefix, version, build and unit id.
  EXPECT_EQ(device->fw_info(), "0MPM030200195A17C0DE");

  // A feature the device does not list, after a full load: nothing is sent.
  const size_t before = writes->count();
  // Because the full load already knows every listed id, an unknown id returns null and records
  // NotPresent without asking the root feature; the unchanged write count proves nothing was sent.
  EXPECT_EQ(device->feature_by_id(0x1234), nullptr);
  EXPECT_EQ(devio::error_record().err, devio::NotPresent);
  EXPECT_EQ(writes->count(), before);
}

// Each case builds a fresh device with the given firmware. Leading zeros drop from each part:
// 0x0302 with build 0x0019 gives major 3, minor 2 and build 19, so "3.2.19".
TEST_F(DeviceTest, FormattedVersionOfOlderAndNewerFirmware) {
  const struct {
    uint16_t version, build;
    const char* text;
  } cases[] = {{0x0302, 0x0019, "3.2.19"}, {0x0303, 0x0021, "3.3.21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Releasing the previous device first means the new one starts with none of the last case's
    // cached answers.
    device.reset();
    makeDevice(withFirmware(c.version, c.build));
    // On demand, without a full load first.
    auto info = feature<IFeature0003FirmwareInfo>(IFeature0003FirmwareInfo::kId);
    ASSERT_NE(info, nullptr);
    std::string text;
    ASSERT_TRUE(info->GetFwFormattedVersion(&text));
    EXPECT_EQ(text, c.text);
    uint16_t v = 0, b = 0;
    // Only the version and build outputs are requested; the null pointers skip the other fields.
    // The entry of type 6 keeps version 0x0001 whichever main firmware the case installs.
    ASSERT_TRUE(info->GetFwInfoByType(6, nullptr, &v, &b, nullptr, nullptr));
    EXPECT_EQ(v, 0x0001);
    uint32_t model = 0;
    ASSERT_TRUE(info->GetModelId(&model));  // transport field 0: the product id
    EXPECT_EQ(model, platform::usb_ids::kMousePid);
  }
}

// These cases show the rule. A value that is already BCD passes through unchanged. Otherwise it is
// re-encoded as BCD: 0x000A is 10, giving 0x0010, and 0x00FF is 255, giving 0x0255. Results are
// capped at 0x9999, so 0xFFFF (65535) gives 0x9999.
TEST(FirmwareInfo, BcdNormalisation) {
  EXPECT_EQ(devio::normalise_bcd(0x0321), 0x0321);
  EXPECT_EQ(devio::normalise_bcd(0x000A), 0x0010);  // 10 as a plain number
  EXPECT_EQ(devio::normalise_bcd(0x00FF), 0x0255);
  EXPECT_EQ(devio::normalise_bcd(0xFFFF), 0x9999);  // limited
}

// A 40-character name takes three reads of at most 16 characters each: 16 + 16 + 8. Each read
// starts at the offset already reached.
TEST_F(DeviceTest, LongNameIsReadInChunksFromTheOffsetReached) {
  sim::MouseConfig config;
  config.name = "Arvex Tessaro Wireless Gaming Mouse 1234";  // 40 characters
  ASSERT_EQ(config.name.size(), 40u);
  makeDevice(config);
  auto names = feature<IFeature0005DeviceNameType>(IFeature0005DeviceNameType::kId);
  ASSERT_NE(names, nullptr);
  std::string name;
  ASSERT_TRUE(names->GetDeviceName(&name));
  EXPECT_EQ(name, config.name);
  std::vector<int> offsets;
  for (const auto& w : writes->reports()) {
    // Byte 2 is the feature index (0x0005 sits at index 3), the upper nibble of byte 3 is the
    // function number and the lower nibble the software id, and byte 4 is the offset parameter.
    if (w[2] == 3 && (w[3] >> 4) == 1) offsets.push_back(w[4]);
  }
  EXPECT_EQ(offsets, (std::vector<int>{0, 16, 32}));
  // Remembered afterwards.
  const size_t before = writes->count();
  // The second read is answered from the remembered name and writes nothing.
  ASSERT_TRUE(names->GetDeviceName(&name));
  EXPECT_EQ(writes->count(), before);
  int type = 0;
  ASSERT_TRUE(names->GetDeviceType(&type));
  EXPECT_EQ(type, 3);
}

TEST_F(DeviceTest, CachedCommandSendsNothingAndCarriesTheCurrentSwid) {
  makeDevice();
  auto info = feature<IFeature0003FirmwareInfo>(IFeature0003FirmwareInfo::kId);
  ASSERT_NE(info, nullptr);
  std::string first, second;
  ASSERT_TRUE(info->GetFwFormattedVersion(&first));
  const size_t before = writes->count();
  // A repeated cached query sends no report.
  ASSERT_TRUE(info->GetFwFormattedVersion(&second));
  EXPECT_EQ(writes->count(), before);
  EXPECT_EQ(first, second);

  std::vector<uint8_t> answer;
  // This targets feature index 2 (0x0003), function 0, with software id 0. The answer from the
  // cache must still carry the device's current software id in the low nibble of byte 3.
  const std::vector<uint8_t> count_request = {0x10, 0xFF, 2, 0x00};  // as features frame it
  ASSERT_TRUE(device->sendSynchronousCommand(count_request, answer, 1, {}));
  EXPECT_EQ(answer[3] & 0x0F, device->swid());
  EXPECT_EQ(writes->count(), before);

  // A register access (byte 2 from 0x80) never goes through the cache.
  const std::vector<uint8_t> register_read = {0x10, 0xFF, 0x81, 0x00, 0, 0, 0};
  // Both identical register reads reach the transport, so neither is answered from a cache.
  for (int i = 0; i < 2; ++i) {
    const size_t n = writes->count();
    device->sendSynchronousCommand(register_read, answer, 1, {});
    EXPECT_GT(writes->count(), n);
  }
}

// When the device fails the root check, the load ends with NotQrp20 and the empty result is kept.
// Repeated list or lookup calls return nothing and send nothing, and only retry_load_feature_root
// asks the device again.
TEST_F(DeviceTest, DeviceWithoutQorp20IsRememberedUntilRetry) {
  makeDevice();
  sim::MouseFaults legacy;
  legacy.legacy = true;
  setFaults(legacy);
  EXPECT_TRUE(device->features().empty());
  EXPECT_EQ(devio::error_record().err, devio::NotQrp20);
  const size_t before = writes->count();
  // The first load did write, so the failure comes from the device's answers and not from a
  // request that was never sent.
  EXPECT_GT(before, 0u);
  EXPECT_TRUE(device->features().empty());
  EXPECT_EQ(devio::error_record().err, devio::NotQrp20);
  EXPECT_EQ(device->feature_by_id(0x0003), nullptr);
  EXPECT_EQ(writes->count(), before);

  setFaults({});
  EXPECT_TRUE(device->retry_load_feature_root());
  EXPECT_GT(writes->count(), before);
  EXPECT_EQ(device->features().size(), 8u);
}

TEST_F(DeviceTest, RegistryAndFraming) {
  makeDevice();
  // An id without a class still gets an object.
  auto plain = devio::create_feature(0x7777, 9, device);
  EXPECT_EQ(plain->id(), 0x7777);
  // The exact dynamic type is the base Feature, not a subclass, since 0x7777 has no registered
  // class.
  EXPECT_EQ(typeid(*plain), typeid(devio::Feature));
  EXPECT_TRUE(devio::feature_registered(0x0020));

  // Three parameter bytes make a short report, four a long one.
  auto names = device->feature_by_id(0x0005);
  ASSERT_NE(names, nullptr);
  // The transport sends each through the first collection long enough for it.
  ASSERT_TRUE(names->sendFeatureCommandWithoutResponse(2, {1, 2, 3}));
  ASSERT_TRUE(names->sendFeatureCommandWithoutResponse(2, {1, 2, 3, 4}));
  const auto shortOnes = stack->backend()->received(collectionPath(1));
  const auto longOnes = stack->backend()->received(collectionPath(2));
  ASSERT_FALSE(shortOnes.empty());
  ASSERT_FALSE(longOnes.empty());
  EXPECT_EQ(shortOnes.back(),
            (Report{0x10, 0xFF, 3, static_cast<uint8_t>(0x20 | device->swid()), 1, 2, 3}));
  Report expectedLong(20, 0);
  expectedLong[0] = 0x11;
  expectedLong[1] = 0xFF;
  expectedLong[2] = 3;
  expectedLong[3] = static_cast<uint8_t>(0x20 | device->swid());
  // The parameters 1 to 4 fill bytes 4 to 7; the remaining bytes stay zero.
  for (uint8_t i = 1; i <= 4; ++i) expectedLong[3 + i] = i;
  EXPECT_EQ(longOnes.back(), expectedLong);
}

TEST_F(DeviceTest, RootPingAndCookieCommands) {
  makeDevice();
  auto root = feature<devio::IFeature0000Root>(0x0000);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->Ping(0x5A));
  // Starting at 9 proves that GetFeature writes 0 for an unlisted id instead of leaving the output
  // untouched.
  devio::Byte index = 9;
  ASSERT_TRUE(root->GetFeature(0x4242, &index, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(index, 0);  // absent, not an error

  auto cc = feature<devio::IFeature0020ConfigChange>(0x0020);
  ASSERT_NE(cc, nullptr);
  ASSERT_TRUE(cc->SetCookie(0x1234));
  EXPECT_EQ(mouse->cookie(), 0x1234);
  uint16_t cookie = 0;
  ASSERT_TRUE(cc->GetCookie(&cookie));
  EXPECT_EQ(cookie, 0x1234);
  // A zero cookie is still sent, with both parameter bytes zero.
  ASSERT_TRUE(cc->SetCookie(0));
  const auto last = writes->reports().back();
  EXPECT_EQ(last[4], 0x00);
  EXPECT_EQ(last[5], 0x00);
}

}  // namespace
}  // namespace devtest
