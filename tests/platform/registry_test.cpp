/*
 * Checks the registry layer: keys with string, DWORD and binary values, in a user hive and a
 * machine hive, with names compared without regard to case, and a fixed set of result codes. On
 * POSIX each hive is a REGEDIT4 text file at hiveFile(hive), in a folder taken from an override
 * variable. Those tests also cover hand-written files, damaged, cut-off and oversized files (which
 * are reported and never rewritten), writes replaced through a lock and a temp file, and writers
 * in other processes or killed part-way. On Windows the fixture gives each test its own root below
 * the sandbox's registry root and deletes it afterwards. Tests shared by both platforms open keys
 * through createKey.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include "tests/platform/win32_test_support.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/src/linux/registry_store.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace platform::registry;

// The name ends in " v21" so that a sibling whose name starts like it can be made; the subkey
// listings check its last component by name.
const std::string kAppKey = "Software\\Kestova\\Arvex Firmware Update v21";

#ifndef _WIN32
std::string readFile(const std::string& path) {
  // Binary mode keeps "\r\n" as it is, so file contents can be compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs `body` in a forked child; returns its exit code (or 128 + signal).
template <typename F>
int inChild(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RegistryTest : public ::testing::Test {
 protected:
  // dir_ is only named here, not created, so tests can check when the registry folder comes into
  // being.
  void SetUp() override {
    char tmpl[] = "/tmp/arvex-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/reg";
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("ARVEX_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // EXPECT rather than ASSERT, so a failed create still returns a key and the test goes on.
  Key createKey(const std::string& path, Hive hive = Hive::CurrentUser) {
    Key k;
    EXPECT_EQ(Key::create(hive, path, k), kSuccess) << lastError();
    return k;
  }

  std::string root_;
  std::string dir_;
};
#else
// Each test gets a registry root of its own below the sandbox's, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = arvex_win32_test::envValue("ARVEX_REGISTRY_ROOT");
    ASSERT_FALSE(saved_.empty()) << "the sandbox main sets the registry root";
    // The root is named after the running test, so tests never share keys.
    root_ = saved_ + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    arvex_win32_test::setEnv("ARVEX_REGISTRY_ROOT", root_);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, arvex_win32_test::toWide(root_).c_str());
    arvex_win32_test::setEnv("ARVEX_REGISTRY_ROOT", saved_);
  }

  Key createKey(const std::string& path, Hive hive = Hive::CurrentUser) {
    Key k;
    EXPECT_EQ(Key::create(hive, path, k), kSuccess) << lastError();
    return k;
  }

  std::string saved_;
  std::string root_;
};
#endif

struct StringCase {
  const char* label;
  std::string value;
};

// Each string has a quirk for the file encoding: quotes and backslashes that need escaping, text
// shaped like REGEDIT4 syntax, line breaks, an embedded NUL (hence the length-taking constructor,
// which keeps all four bytes), and 5000 bytes of length.
const std::vector<StringCase>& trickyStrings() {
  static const std::vector<StringCase> cases = {
      {"empty", ""},
      {"quotes", "say \"hi\" \""},
      {"backslashes", "C:\\Program Files\\Kestova\\"},
      {"lone backslash", "\\"},
      {"escaped look-alike", "\\\"not an escape\\\\"},
      {"utf8",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93 \xE9\xBC\xA0\xE6\xA0\x87"},
      {"line breaks", "one\ntwo\r\nthree\r"},
      {"embedded nul", std::string("a\0b\0", 4)},
      {"surrounding blanks", "  padded\t "},
      {"looks like syntax", "[HKEY_CURRENT_USER\\X]\n\"a\"=dword:1\n;c"},
      {"long", std::string(5000, 'x')},
  };
  return cases;
}

std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The value is i*7+3 kept to its low byte, so a shifted or repeated run shows up; for example,
  // i=40 gives 283, stored as 27.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

#ifndef _WIN32
// The child writes and exits before the parent opens anything, so everything the parent reads came
// from the file.
TEST_F(RegistryTest, ValuesOfEveryTypeWrittenByOneProcessAreReadByAnother) {
  int rc = inChild([&] {
    Key k;
    if (Key::create(Hive::CurrentUser, kAppKey, k) != kSuccess) return 1;
    for (size_t i = 0; i < trickyStrings().size(); ++i) {
      if (k.writeString(std::string("s").append(std::to_string(i)), trickyStrings()[i].value) !=
          kSuccess)
        return 2;
    }
    // Status is tested as a truth value here, so kSuccess must be zero and every other code
    // non-zero.
    if (k.writeDword("zero", 0) || k.writeDword("answer", 42) || k.writeDword("max", 0xFFFFFFFF))
      return 3;
    if (k.writeBinary("empty", {}) || k.writeBinary("one", {0xAB}) ||
        k.writeBinary("big", bytes(1000)))
      return 4;
    // An empty name is the key's default value, written as "@" in the file.
    if (k.writeString("", "default") || k.writeString("odd \"name\\", "v")) return 5;
    return 0;
  });
  ASSERT_EQ(rc, 0);

  Key k;
  ASSERT_EQ(Key::open(Hive::CurrentUser, kAppKey, k), kSuccess) << lastError();
  for (size_t i = 0; i < trickyStrings().size(); ++i) {
    std::string out = "sentinel";
    EXPECT_EQ(k.readString("s" + std::to_string(i), out), kSuccess);
    EXPECT_EQ(out, trickyStrings()[i].value) << trickyStrings()[i].label;
  }
  struct DwordCase {
    const char* name;
    uint32_t value;
  };
  for (auto [name, value] : {DwordCase{"zero", 0}, {"answer", 42}, {"max", 0xFFFFFFFF}}) {
    uint32_t out = 7;
    EXPECT_EQ(k.readDword(name, out), kSuccess);
    EXPECT_EQ(out, value) << name;
  }
  std::vector<uint8_t> bin{1};
  EXPECT_EQ(k.readBinary("empty", bin), kSuccess);
  EXPECT_TRUE(bin.empty());
  EXPECT_EQ(k.readBinary("one", bin), kSuccess);
  EXPECT_EQ(bin, std::vector<uint8_t>{0xAB});
  EXPECT_EQ(k.readBinary("big", bin), kSuccess);
  EXPECT_EQ(bin, bytes(1000));
  std::string s;
  EXPECT_EQ(k.readString("", s), kSuccess);
  EXPECT_EQ(s, "default");
  // The value name is read back in another case than it was written in.
  EXPECT_EQ(k.readString("ODD \"NAME\\", s), kSuccess);
  EXPECT_EQ(s, "v");

  // The file is plain REGEDIT4 that a person can read and edit, and private to the user.
  const std::string text = readFile(hiveFile(Hive::CurrentUser));
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\" + kAppKey + "]\n"), std::string::npos);
  EXPECT_NE(text.find("\"answer\"=dword:0000002a\n"), std::string::npos);
  EXPECT_NE(text.find("\"one\"=hex:ab\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"s2\"=\"C:\\\\Program Files\\\\Kestova\\\\\"\n"), std::string::npos);
  // Every binary line, and each continuation line (which starts with two blanks), has to fit in 80
  // characters.
  for (std::istringstream lines(text); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    if (line.find("=hex") != std::string::npos || line.rfind("  ", 0) == 0) {
      EXPECT_LE(line.size(), 80u) << "binary lines wrap: " << line.substr(0, 40);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(hiveFile(Hive::CurrentUser).c_str(), &st), 0);
  // The hive file must be 0600 and its folder 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The reader accepts a byte-order mark, CRLF line ends, comment lines, a lower-case hive name,
// blanks around "=", short DWORD digits, and hex continuations with blanks around the commas. A
// hex(1) value reads as a string without its trailing NUL.
TEST_F(RegistryTest, ReadsAHandWrittenHive) {
  fs::create_directories(dir_);
  writeFile(dir_ + "/machine.reg",
            "\xEF\xBB\xBFREGEDIT4\r\n"
            "; written by hand\r\n"
            "\r\n"
            "[hkey_local_machine\\SOFTWARE\\KESTOVA\\TESSEL]\r\n"
            "\"LogLevel\"=dword:2A\r\n"
            "\"Dir\" = \"C:\\\\fw\"\r\n"
            "@=\"def\"\r\n"
            "\"Blob\"=hex:01,02,\\\r\n"
            "    03 , 04\r\n"
            "\"Multi\"=hex(7):61,00,00\r\n"
            "\"Ansi\"=hex(1):68,69,00\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestova\\devio]\r\n"
            "\"Log\"=dword:1\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestova\\TESSEL]\r\n"
            "\"LogLevel\"=dword:3\r\n");
  Key k;
  ASSERT_EQ(Key::open(Hive::LocalMachine, "software\\kestova\\tessel", k), kSuccess) << lastError();
  uint32_t d = 0;
  EXPECT_EQ(k.readDword("loglevel", d), kSuccess);
  EXPECT_EQ(d, 3u) << "a repeated section adds to the first, the later value wins";
  std::string s;
  EXPECT_EQ(k.readString("Dir", s), kSuccess);
  EXPECT_EQ(s, "C:\\fw");
  EXPECT_EQ(k.readString("", s), kSuccess);
  EXPECT_EQ(s, "def");
  EXPECT_EQ(k.readString("Ansi", s), kSuccess);
  EXPECT_EQ(s, "hi");
  std::vector<uint8_t> b;
  EXPECT_EQ(k.readBinary("Blob", b), kSuccess);
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4}));
  ValueType t{};
  EXPECT_EQ(k.valueType("Multi", t), kSuccess);
  EXPECT_EQ(static_cast<uint32_t>(t), 7u);

  // Parents are implied by their subkeys' sections.
  Key parent;
  ASSERT_EQ(Key::open(Hive::LocalMachine, "SOFTWARE\\Kestova", parent), kSuccess);
  std::vector<std::string> names;
  EXPECT_EQ(parent.subkeys(names), kSuccess);
  // Parents come into being from their subkeys' sections, and subkeys are listed in the order
  // their sections first appear, spelled as they were first written.
  EXPECT_EQ(names, (std::vector<std::string>{"TESSEL", "devio"}));

  // A rewrite keeps every value, also those of types this module does not write itself.
  ASSERT_EQ(k.writeDword("Other", 1), kSuccess) << lastError();
  EXPECT_EQ(k.valueType("Multi", t), kSuccess);
  EXPECT_EQ(static_cast<uint32_t>(t), 7u);
  EXPECT_EQ(k.readBinary("Blob", b), kSuccess);
  EXPECT_EQ(k.readString("Ansi", s), kSuccess);
  EXPECT_EQ(s, "hi");
  EXPECT_EQ(k.values(names), kSuccess);
  EXPECT_EQ(names,
            (std::vector<std::string>{"LogLevel", "Dir", "", "Blob", "Multi", "Ansi", "Other"}));
}

// Every damaged file makes open, create and remove return kBadHive. lastError must start with
// "path:line: " and contain the case's message, and the file's bytes must stay as they were.
TEST_F(RegistryTest, GarbledHiveIsReportedAndNeverOverwritten) {
  struct Case {
    const char* text;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"garbage\n[HKEY_CURRENT_USER\\A]\n", 1, "bad header"},
      {"REGEDIT4\n\n\"x\"=\"y\"\n", 3, "value line outside a key"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=dwrd:1\n", 3, "malformed value line"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:123456789\n", 3, "malformed value line"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"x\"\n", 3, "malformed value line"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\n\"b\"=hex:01,zz,03\n", 4, "bad hex"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,,03\n", 3, "bad hex"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,02,0", 3, "bad hex"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"s\"=\"abc\n", 3, "unterminated string"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"s\"=\"abc\\\"\n", 3, "unterminated string"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,02,\\\n  03,\\\n", 4,
       "truncated continuation"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"b\"=hex:01,02,", 3, "bad hex"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\Sof", 2, "malformed key line"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", 2, "root"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\A]\nstray text\n", 3, "malformed line"},
  };
  fs::create_directories(dir_);
  const std::string path = hiveFile(Hive::CurrentUser);
  // The machine key is made before any damage, so writing to it inside the loop shows that only
  // the damaged hive is refused.
  Key machine = createKey("SOFTWARE\\KESTOVA\\TESSEL", Hive::LocalMachine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(path, c.text);
    // For example, the "bad hex" case with an empty byte expects the message to start with the
    // hive path followed by ":3: ".
    const std::string expected = path + ":" + std::to_string(c.line) + ": ";

    Key k;
    EXPECT_EQ(Key::open(Hive::CurrentUser, "A", k), kBadHive);
    EXPECT_EQ(lastError().rfind(expected, 0), 0u) << lastError();
    EXPECT_NE(lastError().find(c.message), std::string::npos) << lastError();
    EXPECT_EQ(Key::create(Hive::CurrentUser, "A\\B", k), kBadHive);
    EXPECT_EQ(Key::remove(Hive::CurrentUser, "A"), kBadHive);
    EXPECT_EQ(readFile(path), c.text) << "the garbled file must stay as it was";

    // Other hives are unaffected.
    EXPECT_EQ(machine.writeDword("LogLevel", 1), kSuccess) << lastError();
  }

  // Handles opened while the file was fine report the damage too.
  writeFile(path, "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:1\n");
  Key k;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "A", k), kSuccess);
  // The file is damaged after the handle was opened. Every call through the handle then reports
  // kBadHive, because each access reads the file again.
  const std::string broken = "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:1\n\"w\"=hex:0";
  writeFile(path, broken + "1,\\\n");
  uint32_t d = 0;
  std::string s;
  std::vector<std::string> names;
  EXPECT_EQ(k.readDword("v", d), kBadHive);
  EXPECT_EQ(k.readString("v", s), kBadHive);
  EXPECT_EQ(k.values(names), kBadHive);
  EXPECT_EQ(k.subkeys(names), kBadHive);
  EXPECT_EQ(k.writeDword("v", 2), kBadHive);
  EXPECT_EQ(k.writeBinary("x", {1}), kBadHive);
  EXPECT_EQ(k.deleteValue("v"), kBadHive);
  EXPECT_EQ(readFile(path), broken + "1,\\\n");
}

// Every cut of a real hive either reads as a shorter hive or is reported: a cut inside a
// string or a binary never yields a different string or bytes.
TEST_F(RegistryTest, TruncatedHiveIsReadWholeOrReported) {
  Key k = createKey(kAppKey);
  ASSERT_EQ(k.writeString("Str", "quoted \"text\""), kSuccess);
  ASSERT_EQ(k.writeBinary("Bin", bytes(60)), kSuccess);
  ASSERT_EQ(k.writeDword("Dw", 0x12345678), kSuccess);
  const std::string path = hiveFile(Hive::CurrentUser);
  const std::string full = readFile(path);
  // Cuts around every line break and every quote, where what a cut leaves behind changes
  // kind, and at every seventh byte between them: the hex runs and texts in between all
  // read alike, and each cut costs a write and a read of the hive.
  std::set<size_t> cuts;
  // Every seventh byte becomes a cut, and so does each byte within two of a line break, quote or
  // backslash. For example, a quote at offset 20 adds cuts 18 to 22. The lower end starts at 1,
  // since cut 0 is skipped anyway.
  for (size_t at = 0; at < full.size(); ++at) {
    if (at % 7 == 0) cuts.insert(at);
    if (full[at] == '\n' || full[at] == '"' || full[at] == '\\') {
      for (size_t near = at > 2 ? at - 2 : 1; near <= at + 2; ++near) cuts.insert(near);
    }
  }
  for (size_t cut : cuts) {
    if (cut == 0 || cut >= full.size()) continue;
    const std::string text = full.substr(0, cut);
    writeFile(path, text);
    Key opened;
    Status s = Key::open(Hive::CurrentUser, kAppKey, opened);
    // A refused hive must also refuse create and stay byte for byte as it was.
    if (s == kBadHive) {
      EXPECT_EQ(Key::create(Hive::CurrentUser, kAppKey, opened), kBadHive);
      EXPECT_EQ(readFile(path), text);
      continue;
    }
    // The only other allowed result is kNotFound, when the cut comes before the key's section
    // line.
    if (s != kSuccess) {
      EXPECT_EQ(s, kNotFound) << cut;
      continue;
    }
    std::string str;
    // A string may be missing from a cut hive, but if it is read, it must be whole.
    if (opened.readString("Str", str) == kSuccess) {
      EXPECT_EQ(str, "quoted \"text\"") << cut;
    }
    std::vector<uint8_t> bin;
    if (opened.readBinary("Bin", bin) == kSuccess) {
      // A cut right after a whole byte only shortens the value; the format cannot tell.
      const std::vector<uint8_t> all = bytes(60);
      ASSERT_LE(bin.size(), all.size());
      EXPECT_EQ(bin, std::vector<uint8_t>(all.begin(), all.begin() + bin.size())) << cut;
    }
  }
}

// A hive is read whole on every access: a huge one is refused, not read, and never
// overwritten (so nothing of it is lost).
TEST_F(RegistryTest, OversizedHiveIsReportedAndNeverOverwritten) {
  // 4 * 1024 * 1024 = 4194304 bytes still opens. One more byte is refused, and the error names
  // that limit.
  fs::create_directories(dir_);
  const std::string path = hiveFile(Hive::CurrentUser);
  std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:00000001\n";
  text.resize(4 * 1024 * 1024, ';');  // one long comment line
  writeFile(path, text);
  Key k;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "A", k), kSuccess) << "4 MiB is still a hive";
  text += "\n";
  writeFile(path, text);
  EXPECT_EQ(Key::open(Hive::CurrentUser, "A", k), kBadHive);
  EXPECT_NE(lastError().find("larger than 4194304 bytes"), std::string::npos) << lastError();
  EXPECT_EQ(Key::create(Hive::CurrentUser, "B", k), kBadHive);
  EXPECT_EQ(readFile(path), text);
}

// A hive near the largest size with as many sections, and as many values in one section, as
// fit: read in time proportional to its length (each section and value used to be looked
// up among all before it, and so were the subkeys listed, which took hours here).
TEST_F(RegistryTest, HiveWithManySectionsAndValuesIsReadInOnePass) {
  std::string text = "REGEDIT4\n\n";
  constexpr size_t kSections = 50000;
  constexpr size_t kValues = 100000;
  for (size_t i = 0; i < kSections; ++i) {
    text += "[HKEY_CURRENT_USER\\K" + std::to_string(i) + "]\n\"v\"=dword:1\n";
  }
  text += "[HKEY_CURRENT_USER\\k7]\n";  // a repeated section adds to the first
  for (size_t i = 0; i < kValues; ++i) text += "\"n" + std::to_string(i) + "\"=dword:2\n";
  text += "\"V\"=dword:3\n";  // a repeated value replaces the first
  ASSERT_LT(text.size(), detail::kMaxHiveBytes);

  detail::HiveData data;
  detail::ParseError error;
  // parseHive is called directly, without any file, so this part measures only the parser.
  ASSERT_TRUE(detail::parseHive(text, Hive::CurrentUser, data, error)) << error.message;
  ASSERT_EQ(data.sections.size(), kSections);
  const detail::Section& k7 = data.sections[7];
  EXPECT_EQ(k7.path, "K7");
  ASSERT_EQ(k7.values.size(), 1 + kValues);
  EXPECT_EQ(k7.values.front().name, "v");
  EXPECT_EQ(k7.values.front().data, (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(k7.values.back().name, "n" + std::to_string(kValues - 1));

  fs::create_directories(dir_);
  writeFile(hiveFile(Hive::CurrentUser), text);
  Key root;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "", root), kSuccess);
  std::vector<std::string> subkeys;
  ASSERT_EQ(root.subkeys(subkeys), kSuccess);
  EXPECT_EQ(subkeys.size(), kSections);
}

// A missing hive reads as empty and creates nothing. A file holding only blanks is an empty hive
// too, and can be written to.
TEST_F(RegistryTest, EmptyOrMissingHiveIsEmpty) {
  Key k;
  EXPECT_EQ(Key::open(Hive::CurrentUser, "A", k), kNotFound);
  EXPECT_FALSE(fs::exists(dir_)) << "reading creates nothing";
  fs::create_directories(dir_);
  writeFile(hiveFile(Hive::CurrentUser), "\n  \n");
  EXPECT_EQ(Key::open(Hive::CurrentUser, "A", k), kNotFound);
  EXPECT_EQ(Key::create(Hive::CurrentUser, "A", k), kSuccess) << lastError();
  EXPECT_EQ(Key::open(Hive::CurrentUser, "", k), kSuccess);
}

#endif  // !_WIN32

TEST_F(RegistryTest, KeysAreCreatedEnumeratedAndDeletedWithTheirSubkeys) {
  Key app = createKey(kAppKey);
  createKey(kAppKey + "\\Profiles\\One");
  createKey(kAppKey + "\\Profiles\\Two\\Deep");
  createKey(kAppKey + "\\Leds");
  // Removing the key must not remove a sibling that merely starts with the same characters.
  createKey(kAppKey + " Other");  // a sibling whose name starts like the key
  ASSERT_EQ(app.writeDword("Stage", 3), kSuccess);
  Key deep;
  ASSERT_EQ(Key::open(Hive::CurrentUser, kAppKey + "\\Profiles\\Two\\Deep", deep), kSuccess);
  ASSERT_EQ(deep.writeBinary("Data", {1, 2}), kSuccess);

  std::vector<std::string> names;
  // subkeys lists only immediate children, in the order they were created on POSIX.
  ASSERT_EQ(app.subkeys(names), kSuccess);
#ifdef _WIN32
  // The registry lists subkeys in its own (sorted) order.
  EXPECT_EQ(names, (std::vector<std::string>{"Leds", "Profiles"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"Profiles", "Leds"}));
#endif
  Key kestova;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "Software\\Kestova", kestova), kSuccess);
  ASSERT_EQ(kestova.subkeys(names), kSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"Arvex Firmware Update v21",
                                             "Arvex Firmware Update v21 Other"}));
  Key root;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "", root), kSuccess);
  ASSERT_EQ(root.subkeys(names), kSuccess);
  EXPECT_EQ(names, std::vector<std::string>{"Software"});

  ASSERT_EQ(Key::remove(Hive::CurrentUser, kAppKey), kSuccess) << lastError();
  Key k;
  EXPECT_EQ(Key::open(Hive::CurrentUser, kAppKey, k), kNotFound);
  EXPECT_EQ(Key::open(Hive::CurrentUser, kAppKey + "\\Profiles\\Two\\Deep", k), kNotFound);
  EXPECT_EQ(Key::open(Hive::CurrentUser, kAppKey + " Other", k), kSuccess);
  EXPECT_EQ(Key::remove(Hive::CurrentUser, kAppKey), kNotFound);
#ifndef _WIN32
  // Removal also takes the subkeys' sections out of the file.
  EXPECT_EQ(readFile(hiveFile(Hive::CurrentUser)).find("Profiles"), std::string::npos);
#endif

  // A handle on a deleted key neither reads nor silently recreates it.
  uint32_t d = 0;
  EXPECT_EQ(app.readDword("Stage", d), kNotFound);
  EXPECT_EQ(deep.writeBinary("Data", {3}), kNotFound);
  EXPECT_EQ(Key::open(Hive::CurrentUser, kAppKey, k), kNotFound);

  EXPECT_EQ(Key::remove(Hive::CurrentUser, ""), kInvalidParameter);
  // A doubled separator is an empty path component and is refused.
  EXPECT_EQ(Key::create(Hive::CurrentUser, "A\\\\B", k), kInvalidParameter);
  EXPECT_EQ(Key::create(Hive::CurrentUser, "A\nB", k), kInvalidParameter);
  // A default-constructed Key is no handle at all.
  EXPECT_EQ(Key().writeDword("x", 1), kInvalidHandle);
  EXPECT_EQ(Key().readDword("x", d), kInvalidHandle);
}

#ifndef _WIN32
// Value and key names match without regard to ASCII case. The file keeps each name as it was first
// written: writing "LOGENABLED" updates "LogEnabled", and the subkey section is written under
// "devio".
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Key k = createKey("Software\\Kestova\\devio");
  Key other = createKey("SOFTWARE\\KESTOVA\\DEVIO\\Sub");
  ASSERT_EQ(k.writeDword("LogEnabled", 1), kSuccess);
  ASSERT_EQ(other.writeDword("x", 1), kSuccess);
  Key upper;
  ASSERT_EQ(Key::open(Hive::CurrentUser, "software\\KESTOVA\\DeViO", upper), kSuccess);
  ASSERT_EQ(upper.writeDword("LOGENABLED", 7), kSuccess);
  uint32_t d = 0;
  EXPECT_EQ(k.readDword("logenabled", d), kSuccess);
  EXPECT_EQ(d, 7u);
  std::vector<std::string> names;
  ASSERT_EQ(k.values(names), kSuccess);
  EXPECT_EQ(names, std::vector<std::string>{"LogEnabled"});
  const std::string text = readFile(hiveFile(Hive::CurrentUser));
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Kestova\\devio\\Sub]"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("DEVIO"), std::string::npos) << text;
  // Only ASCII letters fold: these are two names.
  ASSERT_EQ(k.writeDword("\xC3\xA9", 1), kSuccess);
  EXPECT_EQ(k.readDword("\xC3\x89", d), kNotFound);
}

#endif  // !_WIN32

// A string bound counts the terminating NUL, so "abc" needs 4; a binary bound is the byte count
// itself. When the bound is too small the result is kMoreData and the output is left untouched,
// and a type that does not match gives kInvalidData.
TEST_F(RegistryTest, ReadsCheckTypeAndSizeBounds) {
  Key k = createKey(kAppKey);
  ASSERT_EQ(k.writeString("s", "abc"), kSuccess);
  ASSERT_EQ(k.writeBinary("b", {1, 2, 3}), kSuccess);
  ASSERT_EQ(k.writeDword("d", 5), kSuccess);

  std::string s = "keep";
  EXPECT_EQ(k.readString("s", s, 3), kMoreData);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(k.readString("s", s, 4), kSuccess);
  EXPECT_EQ(s, "abc");
  std::vector<uint8_t> b{9};
  EXPECT_EQ(k.readBinary("b", b, 2), kMoreData);
  EXPECT_EQ(b, std::vector<uint8_t>{9});
  EXPECT_EQ(k.readBinary("b", b, 3), kSuccess);
  EXPECT_EQ(b.size(), 3u);

  uint32_t d = 0;
  EXPECT_EQ(k.readDword("s", d), kInvalidData);
  EXPECT_EQ(k.readString("d", s), kInvalidData);
  EXPECT_EQ(k.readBinary("s", b), kInvalidData);
  EXPECT_EQ(k.readString("missing", s), kNotFound);
  ValueType t{};
  EXPECT_EQ(k.valueType("b", t), kSuccess);
  EXPECT_EQ(t, ValueType::Binary);

  // Rewriting with another type changes the type in place.
  ASSERT_EQ(k.writeString("d", "now text"), kSuccess);
  EXPECT_EQ(k.readString("d", s), kSuccess);
  // Deleting matches the name without regard to case, so "D" removes "d".
  EXPECT_EQ(k.deleteValue("D"), kSuccess);
  EXPECT_EQ(k.deleteValue("d"), kNotFound);
  std::vector<std::string> names;
  ASSERT_EQ(k.values(names), kSuccess);
#ifdef _WIN32
  std::sort(names.begin(), names.end());  // in the registry's own order there
  EXPECT_EQ(names, (std::vector<std::string>{"b", "s"}));
#else
  // On POSIX values are listed in the order they were written, with the deleted one gone.
  EXPECT_EQ(names, (std::vector<std::string>{"s", "b"}));
#endif
  EXPECT_EQ(k.writeString("bad\nname", "x"), kInvalidParameter);
}

#ifndef _WIN32
// Two forked writers add 40 values each to the same key. All 80 must be there afterwards, so no
// write may undo another's.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesBothKeepTheirValues) {
  createKey(kAppKey);
  constexpr int kWrites = 40;
  auto writer = [&](const char* prefix) {
    return [=] {
      Key k;
      if (Key::open(Hive::CurrentUser, kAppKey, k) != kSuccess) return 1;
      for (int i = 0; i < kWrites; ++i) {
        if (k.writeDword(prefix + std::to_string(i), static_cast<uint32_t>(i)) != kSuccess) {
          return 2;
        }
      }
      return 0;
    };
  };
  pid_t a = fork();
  // Each child ends with _exit and so never returns into the parent's test code.
  if (a == 0) _exit(writer("a")());
  pid_t b = fork();
  if (b == 0) _exit(writer("b")());
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  Key k;
  ASSERT_EQ(Key::open(Hive::CurrentUser, kAppKey, k), kSuccess);
  std::vector<std::string> names;
  ASSERT_EQ(k.values(names), kSuccess);
  EXPECT_EQ(names.size(), 2u * kWrites);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kWrites; ++i) {
      uint32_t d = 999;
      EXPECT_EQ(k.readDword(prefix + std::to_string(i), d), kSuccess) << prefix << i;
      EXPECT_EQ(d, static_cast<uint32_t>(i));
    }
  }
}

#endif  // !_WIN32

// Three threads share one Key. All 30 writes must succeed and all of them must remain.
TEST_F(RegistryTest, ConcurrentWritersInOneProcessBothKeepTheirValues) {
  Key k = createKey(kAppKey);
  constexpr int kThreads = 3, kWrites = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (k.writeString(
                std::string("t").append(std::to_string(t)).append("_").append(std::to_string(i)),
                "v") != kSuccess) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::string> names;
  ASSERT_EQ(k.values(names), kSuccess);
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kWrites));
}

#ifndef _WIN32
TEST_F(RegistryTest, WriterKilledHalfWayLeavesThePreviousHiveWhole) {
  Key k = createKey(kAppKey);
  ASSERT_EQ(k.writeString("Kept", "before"), kSuccess);
  const std::string path = hiveFile(Hive::CurrentUser);

  // A writer that holds the lock and has written part of its temp file when it dies.
  int rc = inChild([&] {
    // The child takes the same exclusive flock on the ".lock" file that a writer holds, and leaves
    // a partial temp file behind. The kernel drops a flock when its process dies, so the next
    // writer must not be blocked.
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    flock(fd, LOCK_EX);
    writeFile(path + ".tmpAbC123", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Soft");
    // SIGKILL cannot be caught, so the child does no cleanup at all; inChild reports 128 +
    // SIGKILL.
    kill(getpid(), SIGKILL);
    return 0;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  std::string s;
  EXPECT_EQ(k.readString("Kept", s), kSuccess);
  EXPECT_EQ(s, "before");
  ASSERT_EQ(k.writeString("After", "x"), kSuccess) << "the dead writer's lock is gone";
  // The next successful write must remove the dead writer's temp file.
  EXPECT_FALSE(fs::exists(path + ".tmpAbC123")) << "its temp file is cleaned up";

  // Writers killed at arbitrary moments of a stream of large writes.
  const std::vector<uint8_t> big = bytes(200000);
  for (int round = 0; round < 12; ++round) {
    // The writer tells when it starts each write; it dies in its first or second one,
    // wherever that has got to.
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(started[0]);
      Key w;
      if (Key::open(Hive::CurrentUser, kAppKey, w) != kSuccess) _exit(1);
      for (uint32_t i = 0;; ++i) {
        const char one = 1;
        if (write(started[1], &one, 1) != 1) _exit(2);
        w.writeDword("Counter", i);
        // Each binary is 200000 bytes, so a write lasts long enough to be cut off part-way.
        w.writeBinary("Big" + std::to_string(i % 3), big);
      }
    }
    close(started[1]);
    // Even rounds kill the child during its first write and odd rounds during its second, since
    // round % 2 is 0 or 1.
    for (int writes = 0; writes <= round % 2; ++writes) {
      char one;
      ASSERT_EQ(read(started[0], &one, 1), 1);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(started[0]);

    EXPECT_EQ(k.readString("Kept", s), kSuccess) << lastError();
    EXPECT_EQ(s, "before");
    std::vector<uint8_t> b;
    for (int i = 0; i < 3; ++i) {
      Status st = k.readBinary("Big" + std::to_string(i), b);
      // Each large value is either absent or whole, never partly written.
      EXPECT_TRUE(st == kSuccess || st == kNotFound) << st << " " << lastError();
      if (st == kSuccess) {
        EXPECT_EQ(b, big);
      }
    }
  }
  ASSERT_EQ(k.writeDword("Final", 1), kSuccess) << lastError();
  // No temp file may remain in the folder after the final write.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Without the override, the user hive is $XDG_CONFIG_HOME/arvex/user.reg and the machine hive is
// under /etc. A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
TEST_F(RegistryTest, HiveLocations) {
  EXPECT_EQ(hiveFile(Hive::CurrentUser), dir_ + "/user.reg");
  EXPECT_EQ(hiveFile(Hive::LocalMachine), dir_ + "/machine.reg");
  unsetenv("ARVEX_REGISTRY_DIR");
  EXPECT_EQ(hiveFile(Hive::CurrentUser), root_ + "/config/arvex/user.reg");
  EXPECT_EQ(hiveFile(Hive::LocalMachine), "/etc/arvex/machine.reg");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(hiveFile(Hive::CurrentUser), root_ + "/.config/arvex/user.reg");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(hiveFile(Hive::CurrentUser), root_ + "/.config/arvex/user.reg");

  // The folder is created on the first write, private to the user.
  createKey("A");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/.config/arvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, UnwritableFolderIsAccessDenied) {
  // root ignores permission bits, so this test cannot fail for root and is skipped.
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::create_directories(dir_);
  chmod(dir_.c_str(), 0500);
  Key k;
  EXPECT_EQ(Key::create(Hive::CurrentUser, "A", k), kAccessDenied);
  // The access error must name the folder that could not be written.
  EXPECT_NE(lastError().find(dir_), std::string::npos) << lastError();
  // The folder is made writable again so that TearDown can remove it.
  chmod(dir_.c_str(), 0700);
}

#endif  // !_WIN32

#ifdef _WIN32
namespace child = arvex_win32_test;

// The other process of the next test: writes values of every type.
TEST(RegistryChild, DISABLED_WriteValues) {
  // Does nothing unless started as the writer by the test that follows.
  if (child::envValue("ARVEX_TEST_ROLE") != "write") GTEST_SKIP();
  Key k;
  ASSERT_EQ(Key::create(Hive::CurrentUser, kAppKey, k), kSuccess);
  for (size_t i = 0; i < trickyStrings().size(); ++i) {
    ASSERT_EQ(k.writeString("s" + std::to_string(i), trickyStrings()[i].value), kSuccess);
  }
  ASSERT_EQ(k.writeDword("max", 0xFFFFFFFF), kSuccess);
  ASSERT_EQ(k.writeBinary("empty", {}), kSuccess);
  ASSERT_EQ(k.writeBinary("big", bytes(1 << 20)), kSuccess);
  ASSERT_EQ(k.writeString("", "default"), kSuccess);
  Key machine;
  ASSERT_EQ(Key::create(Hive::LocalMachine, "SOFTWARE\\KESTOVA\\TESSEL", machine), kSuccess);
  ASSERT_EQ(machine.writeDword("LoggingLevel", 3), kSuccess);
}

TEST_F(RegistryTest, ValuesOfEveryTypeWrittenByOneProcessAreReadByAnother) {
  auto writer = child::startChild("RegistryChild.DISABLED_WriteValues", "write");
  ASSERT_TRUE(writer);
  ASSERT_EQ(platform::process::wait(*writer), 0);

  Key k;
  ASSERT_EQ(Key::open(Hive::CurrentUser, kAppKey, k), kSuccess) << lastError();
  for (size_t i = 0; i < trickyStrings().size(); ++i) {
    std::string out = "sentinel";
    EXPECT_EQ(k.readString("s" + std::to_string(i), out), kSuccess);
    EXPECT_EQ(out, trickyStrings()[i].value) << trickyStrings()[i].label;
  }
  uint32_t d = 0;
  EXPECT_EQ(k.readDword("MAX", d), kSuccess);  // names without regard to case
  EXPECT_EQ(d, 0xFFFFFFFFu);
  std::vector<uint8_t> bin{1};
  EXPECT_EQ(k.readBinary("empty", bin), kSuccess);
  EXPECT_TRUE(bin.empty());
  EXPECT_EQ(k.readBinary("big", bin), kSuccess);
  EXPECT_EQ(bin, bytes(1 << 20));
  std::string s;
  EXPECT_EQ(k.readString("", s), kSuccess);
  EXPECT_EQ(s, "default");

  // Both hives live below the test root; the machine's own keys stay untouched.
  for (const char* hive : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
    const std::string below = root_ + "\\" + hive;
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, child::toWide(below).c_str(), 0, KEY_READ, &h),
              ERROR_SUCCESS)
        << below;
    if (h != nullptr) RegCloseKey(h);
  }
  // On Windows, hiveFile names the registry path below the test root instead of a file.
  EXPECT_EQ(hiveFile(Hive::LocalMachine), "HKEY_CURRENT_USER\\" + root_ + "\\HKEY_LOCAL_MACHINE");
  Key machine;
  ASSERT_EQ(Key::open(Hive::LocalMachine, "software\\kestova\\tessel", machine), kSuccess);
  EXPECT_EQ(machine.readDword("LoggingLevel", d), kSuccess);
  EXPECT_EQ(d, 3u);
  HKEY real = nullptr;
  // The machine hive is redirected, so nothing was written to the real machine key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KESTOVA\\TESSEL", 0, KEY_READ, &real),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ResultCodesAreTheOnesCallersTestFor) {
  Key k = createKey(kAppKey);
  ASSERT_EQ(k.writeString("s", "abc"), kSuccess);
  Key missing;
  std::string s;
  uint32_t d = 0;
  std::vector<uint8_t> b;
  std::vector<std::string> names;
  struct Case {
    const char* label;
    Status got;
    Status expected;
  };
  // Every call in this table runs in order before the loop starts, so the lastError printed for a
  // case comes from the last call, not from that case.
  const Case cases[] = {
      {"open a missing key", Key::open(Hive::CurrentUser, kAppKey + "\\No", missing), kNotFound},
      {"read a missing value", k.readString("none", s), kNotFound},
      {"delete a missing value", k.deleteValue("none"), kNotFound},
      {"remove a missing key", Key::remove(Hive::CurrentUser, "Software\\No"), kNotFound},
      {"remove the root", Key::remove(Hive::CurrentUser, "\\"), kInvalidParameter},
      {"empty component", Key::create(Hive::CurrentUser, "A\\\\B", missing), kInvalidParameter},
      {"line break in a key", Key::create(Hive::CurrentUser, "A\nB", missing), kInvalidParameter},
      {"line break in a value name", k.writeDword("a\rb", 1), kInvalidParameter},
      {"read through no key", Key().readDword("x", d), kInvalidHandle},
      {"write through no key", Key().writeBinary("x", {}), kInvalidHandle},
      {"list through no key", Key().values(names), kInvalidHandle},
      {"string read as a number", k.readDword("s", d), kInvalidData},
      {"string read as bytes", k.readBinary("s", b), kInvalidData},
      {"string without room for its NUL", k.readString("s", s, 3), kMoreData},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.label << ": " << lastError();
  EXPECT_EQ(k.readString("s", s, 4), kSuccess);
  EXPECT_EQ(s, "abc");

  // A handle on a deleted key neither reads nor silently recreates it.
  ASSERT_EQ(Key::remove(Hive::CurrentUser, "software\\KESTOVA"), kSuccess);
  EXPECT_EQ(k.readString("s", s), kNotFound);
  EXPECT_EQ(k.writeDword("x", 1), kNotFound);
  EXPECT_EQ(Key::open(Hive::CurrentUser, kAppKey, missing), kNotFound);
}

// The bound counts UTF-8 bytes plus the NUL: seven bytes need 8, and 7 is too few.
TEST_F(RegistryTest, SizeBoundsCountUtf8BytesAndLimitsHold) {
  Key k = createKey(kAppKey);
  // Five characters, seven UTF-8 bytes, five UTF-16 units: the bound is in our bytes.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  ASSERT_EQ(k.writeString("t", text), kSuccess);
  std::string s = "keep";
  EXPECT_EQ(k.readString("t", s, 7), kMoreData);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(k.readString("t", s, 8), kSuccess);
  EXPECT_EQ(s, text);

  // The longest value name and key name component the registry takes. (Real Windows refuses
  // a longer component; Wine takes it, so that is not checked here.)
  const std::string longValue(16383, 'v');
  EXPECT_EQ(k.writeDword(longValue, 9), kSuccess) << lastError();
  std::vector<std::string> names;
  ASSERT_EQ(k.values(names), kSuccess);
  EXPECT_NE(std::find(names.begin(), names.end(), longValue), names.end());
  Key deep;
  EXPECT_EQ(Key::create(Hive::CurrentUser, kAppKey + "\\" + std::string(255, 'k'), deep), kSuccess)
      << lastError();
}
#endif  // _WIN32

}  // namespace
