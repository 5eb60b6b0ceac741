// The feature cache file across runs of the library on the simulated mouse: a second run
// loads the mouse's features from the file, a changed firmware or a broken file is never
// used and ends in a fresh file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devio/feature.h"
#include "devio/feature_cache.h"
#include "devio/ifeature0003_firmware_info.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/support/sim_stack.h"

namespace fctest {
namespace {

namespace fs = std::filesystem;
using platform::usb_ids::kMousePid;

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// One run of the library: its own manager and HID backend with the mouse plugged in, the
// data folder set before the mouse arrives.
class LibraryRun {
 public:
  LibraryRun(const std::string& folder, sim::MouseConfig config, unsigned swid,
             int cache_write_delay_ms = 10000) {
    stack_ = std::make_unique<arvex_test::SimStack>();
    stack_->timings.cache_write_delay_ms = cache_write_delay_ms;
    stack_->manager()->swid(swid);
    if (!folder.empty()) stack_->manager()->persistent_data_directory(folder);
    mouse_ = std::make_shared<sim::SimulatedMouse>(config);
    plug_ = stack_->backend()->plug(mouse_);
    stack_->start();
    device = stack_->waitForDevice(kMousePid);
  }
  // Ends the run as the library ends: devices go, writing what they learnt.
  ~LibraryRun() {
    device.reset();
    stack_.reset();
  }

  arvex_test::SimStack& stack() { return *stack_; }

  // The feature ids, in index order; empty when they could not be loaded.
  std::vector<int> featureIds() {
    std::vector<int> ids;
    for (const auto& f : device->features()) ids.push_back(f->id());
    return ids;
  }
  std::string firmware() {
    auto info = devio::feature_as<devio::IFeature0003FirmwareInfo>(
        *device, devio::IFeature0003FirmwareInfo::kId);
    std::string text;
    if (!info || !info->GetFwFormattedVersion(&text)) return "failed";
    return text;
  }
  // Requests the mouse got for its feature table: the root's GetFeature and the feature
  // set's functions.
  size_t featureTableRequests() const {
    size_t n = 0;
    for (const auto& path : stack_->backend()->paths(plug_)) {
      for (const auto& r : stack_->backend()->received(path)) {
        if (r.size() < 4) continue;
        n += ((r[2] == 0x00 && (r[3] >> 4) == 0) || r[2] == 0x01) ? 1 : 0;
      }
    }
    return n;
  }

  std::shared_ptr<arvex_test::TestDevice> device;

 private:
  std::unique_ptr<arvex_test::SimStack> stack_;
  std::shared_ptr<sim::SimulatedMouse> mouse_;
  uint64_t plug_ = 0;
};

sim::MouseConfig firmware(uint16_t version, uint16_t build) {
  sim::MouseConfig config;
  config.mainFirmware = {version, build};
  return config;
}

class FeatureCacheRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data = std::getenv("XDG_DATA_HOME");
    folder_ = (fs::path(data != nullptr ? data : "/tmp") / "feature-cache-runs" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .string() +
              "/";
    fs::remove_all(folder_);
  }

  // The one cache file in the folder.
  std::string cacheFile() const {
    if (!fs::is_directory(folder_)) return {};
    for (const auto& entry : fs::directory_iterator(folder_)) return entry.path().string();
    return {};
  }
  std::optional<devio::FeatureCacheFile> cache() const {
    return devio::parse_feature_cache(slurp(cacheFile()));
  }

  std::string folder_;
};

// The second run loads the features from the file without asking the mouse for its
// feature table. The file does not depend on the software id: the first run used 12, the
// second 10, and the cached answers reach the second with its own.
TEST_F(FeatureCacheRunTest, ASecondRunLoadsTheFeaturesFromTheFile) {
  std::vector<int> ids;
  {
    LibraryRun first(folder_, {}, 12, /*cache_write_delay_ms=*/30);
    ASSERT_TRUE(first.device);
    ids = first.featureIds();
    ASSERT_GT(ids.size(), 5u);
    EXPECT_GT(first.featureTableRequests(), ids.size());
    EXPECT_EQ(first.firmware(), "3.2.19");
    // Written once new answers stop coming, while the device is still there.
    ASSERT_TRUE(first.stack().pump([&] { return cache().has_value(); }));
    EXPECT_EQ(fs::path(cacheFile()).filename().string(),
              devio::feature_cache_file_name(kMousePid, first.device->path()));
  }
  const auto written = cache();
  ASSERT_TRUE(written);
  EXPECT_NE(written->fw.find("MPM03020019"), std::string::npos) << written->fw;

  LibraryRun second(folder_, {}, 10);
  ASSERT_TRUE(second.device);
  EXPECT_EQ(second.featureIds(), ids);
  EXPECT_EQ(second.firmware(), "3.2.19");
  EXPECT_EQ(second.featureTableRequests(), 0u);
}

// Firmware that changed since the file was written: the file is not used (the first
// feature request still succeeds) and is written again for the new firmware.
TEST_F(FeatureCacheRunTest, AChangedFirmwareIgnoresAndRewritesTheFile) {
  { LibraryRun(folder_, firmware(0x0302, 0x0019), 12).featureIds(); }
  const auto before = cache();
  ASSERT_TRUE(before);
  {
    LibraryRun updated(folder_, firmware(0x0303, 0x0021), 12);
    ASSERT_TRUE(updated.device);
    EXPECT_GT(updated.featureIds().size(), 5u);
    EXPECT_EQ(updated.firmware(), "3.3.21");
    EXPECT_GT(updated.featureTableRequests(), 0u);
  }
  const auto after = cache();
  ASSERT_TRUE(after);
  EXPECT_NE(after->fw, before->fw);
  EXPECT_NE(after->fw.find("MPM03030021"), std::string::npos) << after->fw;

  LibraryRun again(folder_, firmware(0x0303, 0x0021), 12);
  EXPECT_EQ(again.firmware(), "3.3.21");
  EXPECT_GT(again.featureIds().size(), 5u);
  EXPECT_EQ(again.featureTableRequests(), 0u);
}

// A device that already knows its firmware when it is given the folder does not load a
// file of other firmware, and replaces it.
TEST_F(FeatureCacheRunTest, ADeviceThatKnowsItsFirmwareLoadsNoFileOfOther) {
  { LibraryRun(folder_, firmware(0x0302, 0x0019), 12).featureIds(); }
  const auto before = cache();
  ASSERT_TRUE(before);
  {
    LibraryRun updated("", firmware(0x0303, 0x0021), 12);
    ASSERT_GT(updated.featureIds().size(), 5u);
    updated.device->clear_cache_dirty();
    const auto learnt = updated.device->response_cache();
    updated.stack().manager()->persistent_data_directory(folder_);
    EXPECT_EQ(updated.device->response_cache(), learnt) << "nothing of the file was taken";
    EXPECT_TRUE(updated.device->cache_dirty());
  }
  const auto after = cache();
  ASSERT_TRUE(after);
  EXPECT_NE(after->fw.find("MPM03030021"), std::string::npos) << after->fw;
}

struct Breakage {
  const char* what;
  std::string (*spoil)(const std::string& good);
};

class BrokenFileRunTest : public FeatureCacheRunTest,
                          public ::testing::WithParamInterface<Breakage> {};

// Whatever is wrong with the file, the run loads the features from the mouse, gets them
// right, and leaves a good file that the next run uses.
TEST_P(BrokenFileRunTest, EndsInACleanReload) {
  std::vector<int> ids;
  {
    LibraryRun first(folder_, {}, 12);
    ids = first.featureIds();
  }
  const std::string file = cacheFile();
  const std::string good = slurp(file);
  ASSERT_TRUE(devio::parse_feature_cache(good));
  spit(file, GetParam().spoil(good));
  {
    LibraryRun spoilt(folder_, {}, 12);
    ASSERT_TRUE(spoilt.device);
    EXPECT_EQ(spoilt.featureIds(), ids);
    EXPECT_EQ(spoilt.firmware(), "3.2.19");
    EXPECT_GT(spoilt.featureTableRequests(), 0u);
  }
  const auto rewritten = cache();
  ASSERT_TRUE(rewritten) << slurp(file);
  EXPECT_EQ(rewritten->fw, devio::parse_feature_cache(good)->fw);
  LibraryRun next(folder_, {}, 12);
  EXPECT_EQ(next.featureIds(), ids);
  EXPECT_EQ(next.featureTableRequests(), 0u);
}

std::string replaceAttribute(const std::string& text, const std::string& name,
                             const std::string& value) {
  const size_t start = text.find(name + "=\"") + name.size() + 2;
  const size_t end = text.find('"', start);
  return text.substr(0, start) + value + text.substr(end);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenFileRunTest,
    ::testing::Values(
        Breakage{"Empty", [](const std::string&) { return std::string(); }},
        Breakage{"Garbled", [](const std::string&) { return std::string("\x89PNG\r\n\x1a\n"); }},
        Breakage{"Truncated", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
        Breakage{"HugeValue",
                 [](const std::string& g) {
                   return replaceAttribute(g, "rsp", std::string(100000, 'F'));
                 }},
        Breakage{"TooLarge",
                 [](const std::string& g) {
                   return g + std::string(devio::kMaxFeatureCacheFileBytes, '\n');
                 }},
        // Labelled with firmware its answers do not belong to.
        Breakage{"OtherFirmwareIdentity",
                 [](const std::string& g) { return replaceAttribute(g, "fw", "0MPM09090099"); }},
        Breakage{"AnotherDevicesFile",
                 [](const std::string& g) { return replaceAttribute(g, "path", "elsewhere"); }},
        // An answer that does not answer its command.
        Breakage{"ForeignAnswer",
                 [](const std::string& g) {
                   const size_t at = g.find("rsp=\"") + 5 + 4;  // its byte 2
                   std::string spoilt = g;
                   spoilt[at] = spoilt[at] == '7' ? '6' : '7';
                   return spoilt;
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace fctest
