/*
 * Checks the platform file layer: where the known folders resolve, how temporary files are made,
 * how reads are bounded and kept beneath a folder, how name patterns match, and what a directory
 * watcher reports. Each TEST_F gets a fresh folder in base_ from its fixture's SetUp, and TearDown
 * removes it. On POSIX, SetUp also points HOME, the XDG variables and TMPDIR into that folder, so
 * each function resolves its folders there. Tests create files only through write(), which makes
 * the parent folders first. Cases that only one platform can express sit under _WIN32 or its
 * negation.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "tests/platform/win32_test_support.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace fs = platform::fs;

namespace {

// A path of ours (UTF-8) as the file system library takes it: from the wide form on Windows,
// where a narrow string would be read in the ANSI code page.
std::filesystem::path pathOf(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(arvex_win32_test::toWide(utf8));
#else
  // On POSIX the UTF-8 bytes are the path's native form and pass through unchanged.
  return std::filesystem::path(utf8);
#endif
}

#ifdef _WIN32
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = arvex_win32_test::utf8(arvex_win32_test::makeTestFolder("fs")); }
  // Removal goes through pathOf so that folders with non-ASCII names are found under their real
  // names.
  void TearDown() override { std::filesystem::remove_all(pathOf(base_)); }

  void write(const std::string& path, const std::string& text) {
    // This create_directories overload throws on failure, so a test cannot go on with a file it
    // never wrote.
    std::filesystem::create_directories(pathOf(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the test reads it. Binary mode keeps "\n" from becoming "\r\n".
    std::ofstream(pathOf(path), std::ios::binary) << text;
  }

  std::string base_;
};
#else
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array;
    // afterwards it holds the created folder's name.
    char templ[] = "/tmp/arvex-fs-test-XXXXXX";
    // An ASSERT in SetUp ends this test before its body runs, so no test works in an unset base_.
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    home_ = base_ + "/home";
    std::filesystem::create_directories(home_);
    // These settings change the whole process and TearDown does not undo them. A test that unsets
    // one of them (XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR) relies on the next SetUp setting it
    // again.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    setenv("ARVEX_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
    setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string base_;
  std::string home_;
};
#endif

#ifndef _WIN32
// documentsDir reads XDG_DOCUMENTS_DIR from user-dirs.dirs in the config folder. A value it cannot
// use (relative, unterminated, commented out, or leaving the home folder) falls back to
// ~/Documents rather than failing.
TEST_F(FsTest, DocumentsFolderFollowsUserDirs) {
  const std::string userDirs = base_ + "/config/user-dirs.dirs";
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string expected;
  };
  // Among other things, these cases pin down that leading blanks before the key are allowed, a
  // trailing slash is dropped, \" inside the quotes becomes a plain quote, and other keys in the
  // file are ignored.
  const Case cases[] = {
      {nullptr, home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home_ + "/Dokumente"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n",
       "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home_ + "/My \"Docs\""},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", home_ + "/Documents"},
      // Dots are resolved; a $HOME-relative folder that would leave the home folder is
      // ignored (it used to be taken as it stood).
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs/../Papers/.\"\n", home_ + "/Papers"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/..\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a/../../x\"\n", home_ + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/.\"\n", home_},
      {"XDG_DOCUMENTS_DIR=\"/srv/../var/docs/\"\n", "/var/docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // Removing first gives the nullptr case no file; std::filesystem::remove just returns false
    // when there is nothing to remove.
    std::filesystem::remove(userDirs);
    if (c.file) write(userDirs, c.file);
    // documentsDir yields an optional string, which compares equal to a string only when it holds
    // one.
    EXPECT_EQ(fs::documentsDir(), c.expected);
  }

  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  unsetenv("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME unset, only the ~/.config copy of the file can supply this answer.
  write(home_ + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(fs::documentsDir(), home_ + "/Docs");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Docs"));  // never created
}

// tempDir drops a trailing slash from TMPDIR and falls back to /tmp without it. userDataDir and
// commonDataDir create the folders they return.
TEST_F(FsTest, TempAndDataFoldersFollowTheEnvironment) {
  setenv("TMPDIR", (base_ + "/tmp/").c_str(), 1);
  EXPECT_EQ(fs::tempDir(), base_ + "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(fs::tempDir(), "/tmp");

  EXPECT_EQ(fs::userDataDir(), base_ + "/data/arvex");
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/data/arvex"));
  unsetenv("XDG_DATA_HOME");
  // Without XDG_DATA_HOME the data folder falls back to ~/.local/share. Only the returned path is
  // checked here, not whether the folder was made.
  EXPECT_EQ(fs::userDataDir(), home_ + "/.local/share/arvex");

  // SetUp never sets this variable, so the test unsets it itself to keep it from reaching later
  // tests.
  setenv("ARVEX_COMMON_DATA_DIR", (base_ + "/common").c_str(), 1);
  EXPECT_EQ(fs::commonDataDir(), base_ + "/common");
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/common"));
  unsetenv("ARVEX_COMMON_DATA_DIR");
}

TEST_F(FsTest, TempFilesArePrivateAndUnique) {
  // umask returns the previous mask. It is put back before any ASSERT, so a failing check cannot
  // leave a zero umask in place for later tests.
  mode_t old = umask(0);  // even a permissive umask must not widen the mode
  auto a = fs::createTempFile(base_);
  auto b = fs::createTempFile(base_, "hex");
  umask(old);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::filesystem::path(*a).parent_path(), base_);
  // rfind with position 0 only matches at the start, so this checks that "hex" is the file name's
  // prefix.
  EXPECT_EQ(std::filesystem::path(*b).filename().string().rfind("hex", 0), 0u);
  for (const auto& path : {*a, *b}) {
    struct stat st;
    // lstat does not follow links, so a link in the file's place would fail the S_ISREG check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_FALSE(fs::createTempFile(base_ + "/missing"));
  // A prefix that holds a path separator is refused, so the file cannot be placed outside the
  // given folder.
  EXPECT_FALSE(fs::createTempFile(base_, "../escape"));
}

// readFile(path, max) yields the whole content, or nothing when the file holds more than max
// bytes, is missing, or is not a regular file. Ten bytes pass with a bound of 10 and fail with 9.
TEST_F(FsTest, ReadFileHonoursItsBound) {
  const std::string path = base_ + "/image.hex";
  write(path, "0123456789");
  auto whole = fs::readFile(path, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "0123456789");
  EXPECT_FALSE(fs::readFile(path, 9));
  EXPECT_FALSE(fs::readFile(base_ + "/missing", 100));
  EXPECT_FALSE(fs::readFile(base_, 1 << 20));  // a folder

  write(base_ + "/empty", "");
  // A bound of 0 still admits an empty file; what readFile yields then is an empty vector, not
  // nothing.
  auto empty = fs::readFile(base_ + "/empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A FIFO is refused without blocking on it.
  ASSERT_EQ(mkfifo((base_ + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(fs::readFile(base_ + "/fifo", 100));

  // Files whose size the kernel reports as 0 are still read whole, and bounded.
  auto status = fs::readFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_GT(status->size(), 100u);
  // The bound applies to the bytes actually read, not to the reported size of 0: ten bytes are too
  // few for this file.
  EXPECT_FALSE(fs::readFile("/proc/self/status", 10));
}

// readFileBeneath(dir, relative, max) opens relative below dir and follows no link on the way,
// neither in the file's place nor in any folder below dir.
TEST_F(FsTest, ReadFileBeneathFollowsNoLink) {
  const std::string dir = base_ + "/firmware";
  write(dir + "/images/a.hex", "inside");
  write(base_ + "/outside/a.hex", "outside");
  // The link target is absolute, so the link resolves to a file inside dir; it is refused only
  // because it is a link.
  std::filesystem::create_symlink(dir + "/images/a.hex", dir + "/link.hex");
  std::filesystem::create_directory_symlink(base_ + "/outside", dir + "/linked");
  // The folder itself may be reached through a link: it is where the caller starts.
  std::filesystem::create_directory_symlink(dir, base_ + "/firmware-link");
  struct Case {
    std::string dir;
    std::string relative;
    const char* content;  // nullptr: refused
  };
  // A doubled separator is accepted, but "." and ".." components, an empty name and a folder are
  // refused.
  for (const Case& c : {
           Case{dir, "images/a.hex", "inside"},
           Case{dir, "images//a.hex", "inside"},
           Case{base_ + "/firmware-link", "images/a.hex", "inside"},
           Case{dir, "link.hex", nullptr},      // a link in the file's place
           Case{dir, "linked/a.hex", nullptr},  // a link in a folder's place
           Case{dir, "../outside/a.hex", nullptr},
           Case{dir, "images/./a.hex", nullptr},
           Case{dir, "images", nullptr},  // a folder
           Case{dir, "", nullptr},
           Case{dir, "images/missing.hex", nullptr},
       }) {
    SCOPED_TRACE(c.dir + " " + c.relative);
    const auto bytes = fs::readFileBeneath(c.dir, c.relative, 100);
    // An ASSERT here ends the loop, so the content check only runs when presence matched.
    ASSERT_EQ(bytes.has_value(), c.content != nullptr);
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content);
    }
  }
  EXPECT_FALSE(fs::readFileBeneath(dir, "images/a.hex", 5));  // the bound still holds
}

#endif  // !_WIN32

// matchPattern matches the whole name, with * for any run (including none) and ? for exactly one
// character, ignoring case. For example, "*a*b*c" matches "xxaxxbxxbxc" only if the * after b
// takes "xxbx", that is, if the match can backtrack past the first b.
TEST_F(FsTest, PatternsMatchWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"MPM*.dfu", "MPM01_D0.dfu", true},
      {"MPM*.dfu", "mpm01.DFU", true},
      {"MPM*.dfu", "MPM.dfu", true},
      {"MPM*.dfu", "MPM01.dfu.bak", false},
      {"MPM*.dfu", "XMPM01.dfu", false},
      {"*.hex", "receiver.HEX", true},
      {"*.hex", "hex", false},
      {"?PM*", "MPM", true},
      {"?PM*", "PM", false},
      {"*a*b*c", "xxaxxbxxbxc", true},
      {"*a*b*c", "xxaxxbxxbx", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::matchPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }

  const std::string dir = base_ + "/firmware";
  // Names that differ only in case and a name with an extra suffix check that findFiles uses the
  // same whole-name, case-free match.
  for (const char* name : {"RQI01.dfu", "mpm02.dfu", "MPM01.DFU", "MPM01.dfu.bak", "notes.txt"}) {
    write(dir + "/" + name, "x");
  }
  // The folder's name matches MPM*.dfu, so only the check for regular files keeps it out of the
  // result.
  std::filesystem::create_directories(pathOf(dir + "/MPMdir.dfu"));  // folders are not files
  // findFiles returns bare names, not paths, and the vector comparison depends on order.
  EXPECT_EQ(fs::findFiles(dir, "MPM*.dfu"), (std::vector<std::string>{"MPM01.DFU", "mpm02.dfu"}));
  EXPECT_EQ(fs::findFiles(dir, "*.HEX"), std::vector<std::string>{});
  // A missing folder gives an empty list rather than an error.
  EXPECT_EQ(fs::findFiles(base_ + "/missing", "*"), std::vector<std::string>{});
}

// Collects watcher reports under a mutex, because the callback may run on a thread other than the
// test's.
class ChangeLog {
 public:
  void add(fs::DirectoryWatcher::Change c, const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    changes_.emplace_back(c, name);
    // Notifying while still holding the lock means a waiter checks the list only after the entry
    // is in it.
    cv_.notify_all();
  }
  // Waits until the change was reported.
  bool waitFor(fs::DirectoryWatcher::Change c, const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate checks the list before sleeping, so a change that was already
    // logged returns true at once; it returns false only after 5s without a match.
    return cv_.wait_for(lock, 5s, [&] {
      return std::find(changes_.begin(), changes_.end(), std::make_pair(c, name)) != changes_.end();
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mutex_);
    return changes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<fs::DirectoryWatcher::Change, std::string>> changes_;
};

// Each file operation must produce its named reports: a write gives Created and then Modified, a
// rename gives RenamedFrom with the old name and RenamedTo with the new one, and a removal gives
// Deleted.
TEST_F(FsTest, WatcherReportsCreatedRenamedAndDeletedFiles) {
  using Change = fs::DirectoryWatcher::Change;
  const std::string dir = base_ + "/watched";
  std::filesystem::create_directories(pathOf(dir));
  ChangeLog log;
  // The callback holds log by reference. log is declared before watcher, so the watcher is
  // destroyed first; it is also reset explicitly further down.
  auto watcher =
      fs::DirectoryWatcher::start(dir, [&](Change c, const std::string& n) { log.add(c, n); });
  ASSERT_TRUE(watcher);

  write(dir + "/new.dfu", "x");
  EXPECT_TRUE(log.waitFor(Change::Created, "new.dfu"));
  EXPECT_TRUE(log.waitFor(Change::Modified, "new.dfu"));
  std::filesystem::rename(pathOf(dir + "/new.dfu"), pathOf(dir + "/MPM01.dfu"));
  EXPECT_TRUE(log.waitFor(Change::RenamedFrom, "new.dfu"));
  EXPECT_TRUE(log.waitFor(Change::RenamedTo, "MPM01.dfu"));
  std::filesystem::remove(pathOf(dir + "/MPM01.dfu"));
  EXPECT_TRUE(log.waitFor(Change::Deleted, "MPM01.dfu"));

  // After stop the callback must not run again: the size taken here must still hold after a write
  // and after the watcher is destroyed.
  watcher->stop();
  size_t before = log.size();
  write(dir + "/after-stop", "x");
  watcher.reset();
  EXPECT_EQ(log.size(), before);

  // Starting on a folder that does not exist yields an empty result instead of a watcher.
  EXPECT_FALSE(fs::DirectoryWatcher::start(base_ + "/missing", [](Change, const std::string&) {}));
}

#ifdef _WIN32
namespace env = arvex_win32_test;

TEST_F(FsTest, KnownFoldersFollowTheirOverrides) {
  // The sandbox main points each at a private folder; the data folders are created.
  EXPECT_EQ(fs::documentsDir(), env::envValue("ARVEX_DOCUMENTS_DIR"));
  // The folder name holds a character outside plain ASCII, so a conversion through the ANSI code
  // page would show up as a wrong path.
  const std::string data = base_ + "\\Daten \xC3\xBC";  // not in every ANSI code page
  const std::string saved = env::envValue("ARVEX_USER_DATA_DIR");
  env::setEnv("ARVEX_USER_DATA_DIR", data);
  EXPECT_EQ(fs::userDataDir(), data);
  EXPECT_TRUE(std::filesystem::is_directory(pathOf(data)));
  // EXPECT does not return, so the saved value is always put back before the next check.
  env::setEnv("ARVEX_USER_DATA_DIR", saved);
  const std::string common = env::envValue("ARVEX_COMMON_DATA_DIR");
  EXPECT_EQ(fs::commonDataDir(), common);

  // Without its override, Documents is the shell's known folder (not created by us).
  const std::string docs = env::envValue("ARVEX_DOCUMENTS_DIR");
  // The override is restored before the ASSERT below, so a failure cannot leave it unset for later
  // tests.
  env::unsetEnv("ARVEX_DOCUMENTS_DIR");
  const auto known = fs::documentsDir();
  env::setEnv("ARVEX_DOCUMENTS_DIR", docs);
  ASSERT_TRUE(known);
  EXPECT_NE(*known, docs);
  // A colon at index 1 means a drive letter at index 0, as in "C:".
  EXPECT_EQ(known->find(':'), 1u) << *known;  // a drive-letter path

  // The temporary folder follows TMP, without its trailing backslash.
  const std::string tmp = env::envValue("TMP");
  // The trailing backslash must be dropped from the result, so it equals data exactly.
  env::setEnv("TMP", data + "\\");
  EXPECT_EQ(fs::tempDir(), data);
  env::setEnv("TMP", tmp);
}

// The same guarantees as on POSIX without the mode bits: each call makes a new, empty, regular
// file in the given folder, with the prefix at the start of its name.
TEST_F(FsTest, TempFilesAreNewEmptyAndUnique) {
  const std::string dir = base_ + "\\\xE9\xBC\xA0";
  std::filesystem::create_directories(pathOf(dir));
  auto a = fs::createTempFile(dir);
  auto b = fs::createTempFile(dir, "hex");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& path : {*a, *b}) {
    EXPECT_EQ(pathOf(path).parent_path(), pathOf(dir));
    EXPECT_TRUE(std::filesystem::is_regular_file(pathOf(path)));
    EXPECT_EQ(std::filesystem::file_size(pathOf(path)), 0u);
  }
  EXPECT_EQ(pathOf(*b).filename().wstring().rfind(L"hex", 0), 0u);
  // Found again by name in a folder whose name the ANSI code page may not hold.
  EXPECT_EQ(fs::findFiles(dir, "HEX*"),
            std::vector<std::string>{arvex_win32_test::utf8(pathOf(*b).filename())});
  EXPECT_FALSE(fs::createTempFile(base_ + "\\missing"));
  // Relative steps with either separator, and a drive-relative name, would place the file outside
  // dir, so each one is refused.
  for (const char* prefix : {"../escape", "..\\escape", "c:x"}) {
    EXPECT_FALSE(fs::createTempFile(dir, prefix)) << prefix;
  }
}

TEST_F(FsTest, ReadsAreBoundedAndRefuseLinksBeneathAFolder) {
  const std::string dir = base_ + "\\firmware";
  write(dir + "\\images\\a.hex", "0123456789");
  write(base_ + "\\outside\\a.hex", "outside");
  write(base_ + "\\empty", "");
  auto whole = fs::readFile(dir + "\\images\\a.hex", 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "0123456789");
  EXPECT_FALSE(fs::readFile(dir + "\\images\\a.hex", 9));
  EXPECT_FALSE(fs::readFile(base_ + "\\missing", 100));
  EXPECT_FALSE(fs::readFile(dir, 1 << 20));  // a folder
  auto empty = fs::readFile(base_ + "\\empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Links, where this system lets a user make them. Windows without developer mode refuses,
  // and Wine 8 reports success but makes none: then only the name checks run.
  auto isLink = [](const std::string& path) {
    const DWORD attrs = GetFileAttributesW(env::toWide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  // The results of both creations are ignored; whether links exist is decided afterwards by
  // isLink.
  CreateSymbolicLinkW(env::toWide(dir + "\\link.hex").c_str(),
                      env::toWide(dir + "\\images\\a.hex").c_str(),
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  CreateSymbolicLinkW(env::toWide(dir + "\\linked").c_str(),
                      env::toWide(base_ + "\\outside").c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The link cases only run when both links really exist.
  const bool links = isLink(dir + "\\link.hex") && isLink(dir + "\\linked");
  if (!links) std::cout << "[ NOTE ] no symbolic links here: the link cases are left out\n";
  struct Case {
    std::string relative;
    const char* content;  // nullptr: refused
    bool needsLinks;
  };
  for (const Case& c : {
           Case{"images/a.hex", "0123456789", false}, Case{"images//a.hex", "0123456789", false},
           Case{"../outside/a.hex", nullptr, false}, Case{"images/./a.hex", nullptr, false},
           Case{"images/.. /../outside/a.hex", nullptr, false},  // ".. " would name the parent
           Case{"images\\..\\..\\outside\\a.hex", nullptr, false}, Case{"c:a.hex", nullptr, false},
           Case{"images", nullptr, false}, Case{"", nullptr, false},
           Case{"link.hex", nullptr, true},      // a link in the file's place
           Case{"linked/a.hex", nullptr, true},  // a link in a folder's place
       }) {
    // Without links these cases would fail on a missing file, not on a refused link, so they are
    // skipped.
    if (c.needsLinks && !links) continue;
    SCOPED_TRACE(c.relative);
    const auto bytes = fs::readFileBeneath(dir, c.relative, 100);
    ASSERT_EQ(bytes.has_value(), c.content != nullptr);
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content);
    }
  }
  if (links) {
    // readFile itself follows a link: the caller chose the name.
    EXPECT_TRUE(fs::readFile(dir + "\\link.hex", 100));
  }
  EXPECT_FALSE(fs::readFileBeneath(dir, "images/a.hex", 5));  // the bound still holds
}
#endif  // _WIN32

}  // namespace
