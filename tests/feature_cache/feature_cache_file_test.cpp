// The feature cache file on its own: its name, its text both ways, the texts that are no
// cache at all, and how it is replaced on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "devio/device.h"
#include "devio/feature_cache.h"

namespace fctest {
namespace {

using devio::Byte;
using devio::FeatureCacheFile;
namespace fs = std::filesystem;

// A fresh folder under the test's private home.
std::string freshFolder(const std::string& name) {
  // Uses XDG_DATA_HOME, or /tmp without it, and empties the folder so each test starts with no
  // files.
  const char* data = std::getenv("XDG_DATA_HOME");
  const fs::path folder = fs::path(data != nullptr ? data : "/tmp") / "feature-cache-file" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.string();
}

std::string slurp(const std::string& file) {
  // A missing file reads as an empty string.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

FeatureCacheFile sample() {
  FeatureCacheFile f;
  f.fw = "0MPM030200195A17C0DE";
  f.path = "sim:usb#vid_1209&pid_a7e0#1";
  // Keys are request bytes of varying length (7 and 5); answers are full 20-byte long reports
  // echoing the key's bytes 1 to 3.
  f.commands = {
      {{0x10, 0xFF, 0x00, 0x0A, 0x00, 0x03, 0x00},
       {0x11, 0xFF, 0x00, 0x0A, 0x02, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x10, 0xFF, 0x01, 0x1A, 0x02},
       {0x11, 0xFF, 0x01, 0x1A, 0x00, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  return f;
}

std::string sampleText() {
  // Dereferenced without a check: the sample must always be formattable.
  return *devio::format_feature_cache(sample());
}

std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // Fails the running test when the text to replace is absent, so a variant cannot silently equal
  // the original.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(FeatureCacheFileTest, TheNameIsMadeOfTheProductAndThePathsHashOnly) {
  // Fixed values pin the hash; the name is the product id in hex without leading zeros, then the
  // 8-digit hash, so 0x00A7 with "a" gives A7_E40C292C.xml.
  EXPECT_EQ(devio::feature_cache_path_hash(""), 0x811C9DC5u);
  EXPECT_EQ(devio::feature_cache_path_hash("a"), 0xE40C292Cu);
  EXPECT_EQ(devio::feature_cache_path_hash("foobar"), 0xBF9CF968u);
  EXPECT_EQ(devio::feature_cache_file_name(0x00A7, "a"), "A7_E40C292C.xml");

  // Whatever a transport calls itself, the name stays a plain file name in the folder.
  const std::regex plain("[0-9A-F]+_[0-9A-F]+\\.xml");
  std::set<std::string> names;
  for (const char* path : {"../../etc/passwd", "/dev/hidraw0", "a\\..\\b", "..", "",
                           "sim:usb#vid_1209&pid_a7e8#1:0", "sim:usb#vid_1209&pid_a7e8#1:1"}) {
    const std::string name = devio::feature_cache_file_name(0xA7E0, path);
    EXPECT_TRUE(std::regex_match(name, plain)) << path << " -> " << name;
    names.insert(name);
  }
  // Seven distinct names show that none of these paths collide, not even the two that differ in
  // their last digit.
  EXPECT_EQ(names.size(), 7u) << "every path has a file of its own";
}

TEST(FeatureCacheFileTest, WrittenTextReadsBackAsItWas) {
  FeatureCacheFile f = sample();
  f.fw = "0U3 \"<&'>";  // a prefix from the device may hold anything printable
  // Quotes, angle brackets, an ampersand, spaces and a non-ASCII dash must all survive escaping.
  f.path = "/sys/devices/usb1/1-2 (hub)/1-2:1.0 – port";
  const auto text = devio::format_feature_cache(f);
  ASSERT_TRUE(text);
  // rfind at position 0 tests that the declaration is the text's prefix.
  EXPECT_EQ(text->rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << *text;
  // Bytes are written as uppercase hex digits with no separators.
  EXPECT_NE(text->find("cmd=\"10FF000A000300\""), std::string::npos) << *text;
  const auto back = devio::parse_feature_cache(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fw, f.fw);
  EXPECT_EQ(back->path, f.path);
  EXPECT_EQ(back->commands, f.commands);

  // What a file cannot carry is not written at all.
  for (const char* bad : {"", "a\nb", "tab\there"}) {
    f.fw = bad;
    // An empty identity or a control character yields an empty optional instead of a file.
    EXPECT_FALSE(devio::format_feature_cache(f)) << bad;
  }
}

struct Broken {
  // `what` becomes the instance name, so it must be a valid gtest identifier.
  const char* what;
  std::string text;
};

class BrokenTextTest : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenTextTest, IsNoCache) {
  EXPECT_FALSE(devio::parse_feature_cache(GetParam().text));
}

std::string repeat(const std::string& part, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::string commands(size_t n) {
  // Builds a minimal cache with n identical entries (a 4-byte key, a 7-byte answer), used at the
  // entry limit and one past it.
  std::string many = "<cache fw=\"x\" path=\"p\">";
  for (size_t i = 0; i < n; ++i) {
    many += "<command cmd=\"10FF000A\" rsp=\"10FF000A000000\"/>";
  }
  return many + "</cache>";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BrokenTextTest,
    ::testing::Values(
        Broken{"Empty", ""}, Broken{"NotXml", "\x89PNG\r\n not a cache"},
        Broken{"NoCacheElement", "<?xml version=\"1.0\"?><other fw=\"x\"/>"},
        Broken{"NoFirmwareIdentity", replaceFirst(sampleText(), "fw=\"0MPM030200195A17C0DE\"", "")},
        Broken{"EmptyFirmwareIdentity",
               replaceFirst(sampleText(), "fw=\"0MPM030200195A17C0DE\"", "fw=\"\"")},
        Broken{"ControlCharacterInTheIdentity",
               replaceFirst(sampleText(), "0MPM0302", "0MPM&#10;0302")},
        Broken{"CommandWithoutAnswer",
               "<cache fw=\"x\" path=\"p\"><command cmd=\"10FF000A000300\"/></cache>"},
        Broken{"OddNumberOfDigits",
               replaceFirst(sampleText(), "cmd=\"10FF000A000300\"", "cmd=\"10FF000A00030\"")},
        Broken{"NotHexadecimal",
               replaceFirst(sampleText(), "cmd=\"10FF000A000300\"", "cmd=\"10FF000A00030G\"")},
        Broken{"HugeAnswer", replaceFirst(sampleText(), "rsp=\"11FF000A",
                                          "rsp=\"11FF000A" + std::string(20000, '0'))},
        Broken{"KeyLongerThanAnyReport",
               replaceFirst(sampleText(), "cmd=\"10FF000A000300\"",
                            "cmd=\"10FF000A" + std::string(122, '0') + "\"")},
        Broken{
            "AnswerShorterThanAReport",
            "<cache fw=\"x\" path=\"p\"><command cmd=\"10FF000A\" rsp=\"10FF000A0000\"/></cache>"},
        Broken{"RegisterAccessAsKey",
               "<cache fw=\"x\" path=\"p\"><command cmd=\"10FF810A\" "
               "rsp=\"10FF810A000000\"/></cache>"},
        Broken{"KeyWithASoftwareId",
               "<cache fw=\"x\" path=\"p\"><command cmd=\"10FF0002\" "
               "rsp=\"10FF0002000000\"/></cache>"},
        Broken{"AnswerToAnotherCommand",
               "<cache fw=\"x\" path=\"p\"><command cmd=\"10FF000A\" "
               "rsp=\"10FF050A000000\"/></cache>"},
        Broken{"MismatchedClosingTag", replaceFirst(sampleText(), "</cache>", "</cachx>")},
        Broken{"EntityDeclarations",
               "<!DOCTYPE cache [<!ENTITY a \"aaaaaaaa\">]><cache fw=\"&a;\" path=\"p\"/>"},
        Broken{"DeepNesting", "<cache fw=\"x\" path=\"p\">" + repeat("<a>", 5000) +
                                  repeat("</a>", 5000) + "</cache>"},
        Broken{"NestedElements",
               "<cache fw=\"x\"><a><b><c><d><e><f><g><h></h></g></f></e></d></c></b></a></cache>"},
        Broken{"ZeroByte", replaceFirst(sampleText(), "</cache>", std::string("\0</cache>", 9))},
        Broken{"TooManyEntries", commands(devio::kMaxFeatureCacheEntries + 1)},
        Broken{"TooLarge", sampleText() + std::string(devio::kMaxFeatureCacheFileBytes, ' ')}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(FeatureCacheFileTest, AFileCutAnywhereIsNoCache) {
  const std::string text = sampleText();
  // `end` lies just past the closing tag, so the loop below cuts everywhere up to it, the empty
  // text included.
  const size_t end = text.find("</cache>") + std::string("</cache>").size();
  ASSERT_TRUE(devio::parse_feature_cache(text.substr(0, end)));
  for (size_t n = 0; n < end; ++n) {
    EXPECT_FALSE(devio::parse_feature_cache(text.substr(0, n))) << "cut at " << n;
  }
  // Exactly the entry limit is still accepted, bounding the TooManyEntries case from below.
  EXPECT_TRUE(devio::parse_feature_cache(commands(devio::kMaxFeatureCacheEntries)));
}

// A new file replaces the old one whole: whoever still reads the old one reads it whole,
// and nothing of a write is left behind.
TEST(FeatureCacheFileTest, AWriteReplacesTheFileWholeAndNeverInPlace) {
  const std::string folder = freshFolder("replace");
  const std::string file = folder + "/A7E0_1.xml";
  ASSERT_TRUE(devio::write_file_atomically(file, "first"));
  // The old file is opened before it is replaced, so the read below shows whether the write went
  // to a new file or into the old one.
  const int old = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(devio::write_file_atomically(file, "second, longer"));
  char buffer[32] = {};
  // Still 5 bytes of "first": the old file was replaced by a new one, not rewritten in place; the
  // zeroed buffer terminates the string for STREQ.
  EXPECT_EQ(::read(old, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "first");
  ::close(old);
  EXPECT_EQ(slurp(file), "second, longer");
  // A single entry means no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A name that cannot be replaced fails and leaves no temporary file.
  fs::create_directories(folder + "/taken.xml/inside");
  EXPECT_FALSE(devio::write_file_atomically(folder + "/taken.xml", "text"));
  EXPECT_TRUE(fs::is_directory(folder + "/taken.xml/inside"));
  // Two entries, the earlier file and the directory, so the failed write left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // A missing folder is made.
  ASSERT_TRUE(devio::write_file_atomically(folder + "/new/sub/A.xml", "made"));
  EXPECT_EQ(slurp(folder + "/new/sub/A.xml"), "made");
}

// ---- A Device and its file, without a device behind it ----

class Transport : public devio::IHardwareDevice {
 public:
  // Never connected, and every write fails, so the Device cannot reach hardware; path() and pid()
  // alone decide the file name.
  bool connected() override { return false; }
  bool open() override { return true; }
  void close() override {}
  bool write(std::vector<Byte>, bool) override { return false; }
  std::weak_ptr<devio::IHardwareBus> bus() override { return {}; }
  std::string path() override { return "usb:port-3"; }
  uint16_t pid() override { return 0xA7E0; }
  std::string name() override { return "Arvex Tessaro"; }
  int receiver_status() override { return 0; }
  int bus_type() override { return 0; }
  int device_index() override { return 0; }
};

std::vector<Byte> answer(Byte index, Byte value) {
  // A long answer whose byte 4 holds `value`, so a test can tell from that byte whether an entry
  // came from memory or from the file.
  std::vector<Byte> a(20, 0);
  a[0] = 0x11;
  a[1] = 0xFF;
  a[2] = index;
  a[3] = 0x0A;
  a[4] = value;
  return a;
}

// What the device learnt in this run wins over the file; the rest of the file is taken.
// A file written for another device's path is not taken at all.
TEST(FeatureCacheDeviceTest, AnswersInMemoryWinOverTheFile) {
  const std::string folder = freshFolder("memory-wins");
  auto transport = std::make_shared<Transport>();
  const std::vector<Byte> known = {0x10, 0xFF, 0x00, 0x0A, 0x00, 0x03, 0x00};
  const std::vector<Byte> other = {0x10, 0xFF, 0x01, 0x0A};

  FeatureCacheFile f;
  f.fw = "0MPM03020019";
  f.path = transport->path();
  // The file holds 0xF1 for `known` and 0xF2 for `other`; memory below holds 0x42 for `known`.
  f.commands = {{known, answer(0x00, 0xF1)}, {other, answer(0x01, 0xF2)}};
  const std::string file =
      folder + "/" + devio::feature_cache_file_name(transport->pid(), transport->path());
  ASSERT_TRUE(devio::write_file_atomically(file, *devio::format_feature_cache(f)));

  {
    devio::Device device({}, transport);
    devio::ResponseCache memory;
    memory[known] = answer(0x00, 0x42);
    // The memory cache is set before the folder, so the file is read into a device that already
    // holds answers.
    device.set_response_cache(memory);
    device.set_persistent_data_directory(folder);
    EXPECT_EQ(device.cache_file_name(), file);
    const auto cache = device.response_cache();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.at(known)[4], 0x42);
    EXPECT_EQ(cache.at(other)[4], 0xF2);
    // The merge itself is expected not to mark the cache for writing.
    EXPECT_FALSE(device.cache_dirty());
  }
  {
    // Same file name, since that comes from the transport, but the recorded path no longer matches
    // the transport's.
    f.path = "usb:port-4";
    ASSERT_TRUE(devio::write_file_atomically(file, *devio::format_feature_cache(f)));
    devio::Device device({}, transport);
    device.set_persistent_data_directory(folder);
    EXPECT_EQ(device.response_cache_size(), 0u);
    // Nothing was taken, and the file is marked for replacement.
    EXPECT_TRUE(device.cache_dirty()) << "to be replaced at the next write";
  }
}

}  // namespace
}  // namespace fctest
