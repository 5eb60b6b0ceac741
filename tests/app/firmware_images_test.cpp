#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "fake_resources.h"
#include "platform/debugout.h"
#include "test_env.h"

namespace app {
namespace {

using app_test::FakeResources;

// The folder as a user quotes it on the command line.
std::string Quoted(const std::string& path) {
  std::string quoted = "\"";
  return quoted.append(path).append("\"");
}

class FirmwareImagesTest : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder_ = root_ / "firmware";
    std::filesystem::create_directories(folder_);
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // The dialog's initialisation order.
  void Load(FirmwareImages& images, const std::string& forceDir) {
    images.Setup();
    if (!forceDir.empty()) images.LoadFromFolder(forceDir);
    images.LoadMissingImages();
  }

  // The folder as the code under test gets it: UTF-8, '/' between names.
  std::string Folder() const { return arvex_test::textOf(folder_); }
  // Whether the file lies in the system's temporary folder (the test's own), however the
  // platform spells that folder's path.
  bool InTempDir(const std::string& path) const {
#ifdef _WIN32
    const std::filesystem::path temp = root_ / "TMP";
#else
    const std::filesystem::path temp = root_ / "TMPDIR";
#endif
    std::error_code ec;
    return std::filesystem::equivalent(arvex_test::pathOf(path).parent_path(), temp, ec);
  }

  FakeResources resources_;
  std::filesystem::path folder_;
};

TEST_F(FirmwareImagesTest, EmbeddedImagesAndTotals) {
  FirmwareImages images(resources_.Finder());
  Load(images, "");
  ASSERT_TRUE(images.Complete());
  EXPECT_EQ(images.image(1)->size, 106560u);
  EXPECT_EQ(images.image(1)->packetCount, 6660u);
  EXPECT_EQ(images.image(2)->packetCount, 1109u);
  EXPECT_EQ(images.totalPacketCount(), 6660u + 1109u);
  EXPECT_EQ(images.progressTotal(), 4096u + 106560u + 17744u);
  // Resource images are used in place.
  EXPECT_EQ(images.image(1)->data, resources_.Get(2000).data());
  EXPECT_FALSE(images.LoadFromResources(3));
}

TEST_F(FirmwareImagesTest, MissingOrEmptyResourceLeavesTheRecord) {
  resources_.Remove(2001);
  resources_.Set(2000, {});
  FirmwareImages images(resources_.Finder());
  Load(images, "");
  EXPECT_FALSE(images.Complete());
  EXPECT_EQ(images.image(1)->size, 0u);
  EXPECT_EQ(images.image(2)->size, 0u);
  EXPECT_EQ(images.progressTotal(), 4096u);
}

TEST_F(FirmwareImagesTest, FolderImagesAndFallbacks) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // name, size
    bool quote;
    uint32_t slot1, slot2;
    uint8_t slot1Seed;
  };
  const Case cases[] = {
      {"only the main container", {{"MPM01_D0.dfu", 64}}, false, 64, 17744, 0x55},
      {"quoted folder name", {{"MPM01_D0.dfu", 64}, {"RQI01_D0.dfu", 32}}, true, 64, 32, 0x55},
      {"the first match wins", {{"mpm_b.DFU", 48}, {"MPM_a.dfu", 80}}, false, 80, 17744, 0x55},
      {"an empty file falls back", {{"MPM01_D0.dfu", 0}}, false, 106560, 17744, 0x10},
      {"no match", {{"other.dfu", 16}}, false, 106560, 17744, 0x10},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    for (const auto& [name, size] : c.files) Write(name, FakeResources::Pattern(size, 0x55));
    FirmwareImages images(resources_.Finder());
    std::string dir = c.quote ? Quoted(Folder()) : Folder();
    Load(images, dir);
    EXPECT_EQ(images.image(1)->size, c.slot1) << c.what;
    EXPECT_EQ(images.image(2)->size, c.slot2) << c.what;
    EXPECT_EQ(images.image(1)->data[0], c.slot1Seed) << c.what;
    EXPECT_EQ(images.progressTotal(), 4096u + c.slot1 + c.slot2) << c.what;
    EXPECT_EQ(images.totalPacketCount(), PacketCountOf(c.slot1) + PacketCountOf(c.slot2)) << c.what;
  }
  FirmwareImages images(resources_.Finder());
  EXPECT_FALSE(images.LoadFromFolder(""));
}

// The user asked for other images: every fallback to a built-in one is said, on standard
// error and in the trace.
TEST_F(FirmwareImagesTest, FolderFallbacksAreReported) {
  std::string trace;
  platform::debugout::setCaptureForTesting([&](std::string_view line) { trace += line; });
  const std::string folder = Folder();
  struct Case {
    const char* what;
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"missing folder",
       folder + "/nope",
       {},
#ifdef _WIN32
       // The system's own words for the error, whatever its language.
       {"firmware folder \"" + folder + "/nope\": ", ": using the built-in images"}},
#else
       {"firmware folder \"" + folder +
        "/nope\": No such file or directory: using the built-in "
        "images"}},
#endif
      {"a file",
       folder + "/file",
       {"file"},
       {"firmware folder \"" + folder + "/file\" is not a folder: using the built-in images"}},
      {"nothing of ours",
       folder,
       {"notes.txt"},
       {"firmware folder \"" + folder + "\" holds no firmware image (MPM*.dfu, RQI*.dfu, *.hex)"}},
      {"only the first container",
       folder,
       {"MPM01_D0.dfu"},
       {"holds no second mouse image (RQI*.dfu): using the built-in one",
        "holds no receiver image (*.hex): using the built-in one"}},
      {"an empty container",
       folder,
       {"MPM01_D0.dfu:empty", "RQI01_D0.dfu", "r.hex"},
       {"cannot read MPM01_D0.dfu from \"" + folder +
        "\", or it is empty: using the built-in "
        "first mouse image"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    for (std::string name : c.files) {
      const bool empty = name.ends_with(":empty");
      if (empty) name.resize(name.size() - 6);
      Write(name, empty ? std::vector<uint8_t>{} : FakeResources::Pattern(32, 0x55));
    }
    trace.clear();
    FirmwareImages images(resources_.Finder());
    Load(images, c.dir);
    for (const std::string& said : c.said) EXPECT_NE(trace.find(said), std::string::npos) << trace;
    EXPECT_TRUE(images.Complete());
  }
  platform::debugout::setCaptureForTesting({});
}

TEST_F(FirmwareImagesTest, OversizedFolderFileFallsBack) {
  Write("MPM01_D0.dfu", {1});
  std::filesystem::resize_file(folder_ / "MPM01_D0.dfu", kMaxFolderImageBytes + 1);
  FirmwareImages images(resources_.Finder());
  Load(images, Folder());
  EXPECT_EQ(images.image(1)->size, 106560u);
}

// Linux only: a symbolic link there needs a privilege on Windows that a test cannot assume.
#ifndef _WIN32
// The folder may be writable by someone the tool's user is not (root running with a user's
// folder): a link there must not make the tool read, and send to a device, a file from
// elsewhere. Only regular files of the folder itself are picked.
TEST_F(FirmwareImagesTest, LinksInTheFolderAreNotFollowed) {
  const std::filesystem::path outside = root_ / "secret";
  {
    std::ofstream out(outside, std::ios::binary);
    out << std::string(64, 'S');
  }
  std::filesystem::create_symlink(outside, folder_ / "MPM00_link.dfu");  // first by name
  Write("MPM01_D0.dfu", FakeResources::Pattern(48, 0x55));
  std::filesystem::create_symlink(outside, folder_ / "RQI01_D0.dfu");  // the only match
  std::filesystem::create_symlink(outside, folder_ / "a.hex");
  Write("b.hex", {':'});

  FirmwareImages images(resources_.Finder());
  Load(images, Folder());
  EXPECT_EQ(images.image(1)->size, 48u);
  EXPECT_EQ(images.image(1)->data[0], 0x55);
  EXPECT_EQ(images.image(2)->size, 17744u);  // from the executable
  images.PrepareReceiverHexFile(Folder());
  EXPECT_EQ(images.hexPath(), Folder() + "/b.hex");

  std::filesystem::remove(folder_ / "b.hex");
  images.PrepareReceiverHexFile(Folder());
  EXPECT_TRUE(InTempDir(images.hexPath())) << images.hexPath();
}
#endif  // _WIN32

TEST_F(FirmwareImagesTest, PacketCutting) {
  Write("MPM01_D0.dfu", FakeResources::Pattern(17, 0));
  FirmwareImages images(resources_.Finder());
  Load(images, Folder());
  EXPECT_EQ(images.image(1)->packetCount, 2u);
  EXPECT_FALSE(images.NextPacket(1)) << "no current image";

  images.Select(1);
  auto first = images.NextPacket(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0);
  EXPECT_EQ((*first)[15], 15);
  images.AcknowledgePacket();
  EXPECT_FALSE(images.NextPacket(2)) << "the partial last block is never sent";
  images.Reset();
  EXPECT_EQ(images.image(1)->sendOffset, 0u);
  EXPECT_TRUE(images.NextPacket(images.totalPacketCount()));
  EXPECT_FALSE(images.NextPacket(images.totalPacketCount() + 1));

  images.Select(2);
  for (int i = 0; i < 3; ++i) images.AcknowledgePacket();
  auto fourth = images.NextPacket(4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)[0], static_cast<uint8_t>(0x20 + 48));
}

TEST_F(FirmwareImagesTest, ReceiverHexFile) {
  FirmwareImages images(resources_.Finder());
  images.PrepareReceiverHexFile("");
  const std::string first = images.hexPath();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(InTempDir(first)) << first;
#ifndef _WIN32
  // Private to its owner; Windows has no mode bits (the temporary folder is the user's own).
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(std::filesystem::file_size(arvex_test::pathOf(first)), resources_.Get(2002).size());

  // A new start writes a new file; the one before is ours and no longer needed.
  images.PrepareReceiverHexFile("");
  EXPECT_NE(images.hexPath(), first);
  EXPECT_FALSE(std::filesystem::exists(arvex_test::pathOf(first)));

  // A folder's HEX file is used where it lies.
  Write("receiver.HEX", {':'});
  images.PrepareReceiverHexFile(Quoted(Folder()));
  EXPECT_EQ(images.hexPath(), Folder() + "/receiver.HEX");

  // No resource: the file is still made (empty), and the engine refuses it.
  resources_.Remove(2002);
  FirmwareImages bare(resources_.Finder());
  bare.PrepareReceiverHexFile(Folder() + "/none");
  ASSERT_FALSE(bare.hexPath().empty());
  EXPECT_EQ(std::filesystem::file_size(arvex_test::pathOf(bare.hexPath())), 0u);
}

}  // namespace
}  // namespace app
