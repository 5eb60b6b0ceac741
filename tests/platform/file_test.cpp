/*
 * Tests the platform file layer against a real temporary folder: append and truncate opens, atomic
 * replacement, size-limited reads, and folder handles. Files are seeded with std::ofstream and
 * read back through readFile, so the code under test is checked from outside. Cases check that
 * links at a name are refused or replaced rather than followed, that missing paths, folders, pipes
 * and names with ".." fail, and that an open Folder keeps writing to the folder it opened even
 * after that folder is moved.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/temp_folder.h"

namespace file = platform::file;
using arvex_test::pathOf;
using arvex_test::TempFolder;

namespace {

std::optional<std::string> contentOf(const std::string& path) {
  // Capped at 1 MiB, far above any content written here, so the cap never decides a result.
  return file::readFile(path, 1 << 20);
}

void put(const std::string& path, const std::string& text) {
  // Writes behind the file layer's back, in binary so no newline is translated.
  std::ofstream(pathOf(path), std::ios::binary) << text;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pathOf(folder))) {
    names.push_back(arvex_test::textOf(e.path().filename()));
  }
  // Sorted so lists compare regardless of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// A link at `link` to `target`; false where the system lets this user make none.
bool makeLink(const std::string& target, const std::string& link, bool folder) {
  // The error_code form reports failure instead of throwing, letting the caller skip the test.
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(pathOf(target), pathOf(link), ec);
  } else {
    std::filesystem::create_symlink(pathOf(target), pathOf(link), ec);
  }
  return !ec;
}

TEST(FileTest, AppendKeepsWhatIsThereAndIsSharedWithReadersAndRenames) {
  TempFolder dir;
  const std::string log = dir / "log.txt";
  put(log, "old\n");
  file::File writer = file::openFile(log, file::Mode::Append, 0600);
  ASSERT_TRUE(writer.isOpen()) << file::errorText(file::lastError());
  // A second writer (another process appending to the same log) and readers meanwhile.
  file::File second = file::openFile(log, file::Mode::Append, 0600);
  ASSERT_TRUE(second.isOpen()) << file::errorText(file::lastError());
  ASSERT_TRUE(writer.write("one\n"));
  ASSERT_TRUE(second.write("two\n"));
  ASSERT_TRUE(writer.write("three\n"));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(contentOf(log), "old\none\ntwo\nthree\n");
  // old, one and two take 4 bytes each and three takes 6, so 18.
  EXPECT_EQ(writer.size(), 18u);
  char head[4] = {};
  // Offset 4 skips "old\n" and lands on "one".
  ASSERT_TRUE(writer.readAt(4, head, 3));
  EXPECT_EQ(std::string(head, 3), "one");
  // 16 + 4 = 20 runs past the 18 bytes, so the read fails rather than coming back short.
  EXPECT_FALSE(writer.readAt(16, head, 4));  // past the end

  // The log may be set aside (a new run starting a new one) while it is open.
  ASSERT_TRUE(file::renameFile(log, log + ".old")) << file::errorText(file::lastError());
  // The open handle still writes into the renamed file.
  ASSERT_TRUE(writer.write("four\n"));
  EXPECT_TRUE(writer.close());
  EXPECT_EQ(contentOf(log + ".old"), "old\none\ntwo\nthree\nfour\n");
  // Renaming took the name away and nothing recreated it.
  EXPECT_EQ(file::inspect(log)->kind, file::Kind::Missing);
}

TEST(FileTest, TruncateEmptiesAndBothModesCreateAMissingFile) {
  TempFolder dir;
  put(dir / "stats.csv", "yesterday's");
  file::File stats = file::openFile(dir / "stats.csv", file::Mode::Truncate, 0600);
  ASSERT_TRUE(stats.isOpen());
  // Truncate empties the existing 11-byte file on open.
  EXPECT_EQ(stats.size(), 0u);
  ASSERT_TRUE(stats.write("today"));
  stats.close();
  EXPECT_EQ(contentOf(dir / "stats.csv"), "today");

  for (file::Mode mode : {file::Mode::Append, file::Mode::Truncate}) {
    const std::string path = dir / (mode == file::Mode::Append ? "a" : "t");
    file::File made = file::openFile(path, mode, 0600);
    ASSERT_TRUE(made.isOpen());
    ASSERT_TRUE(made.write("x"));
    made.close();
    EXPECT_EQ(contentOf(path), "x");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; a new file gets exactly the mode asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  }
}

TEST(FileTest, ReplaceLeavesTheOldOrTheNewContentAndNoTempFile) {
  TempFolder dir;
  const std::string cache = dir / "cache.xml";
  ASSERT_TRUE(file::replaceFile(cache, "first"));
  EXPECT_EQ(contentOf(cache), "first");

  // A reader never sees a half-written or missing file while it is replaced again and again.
  const std::string a(4000, 'a'), b(9000, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  ASSERT_TRUE(file::replaceFile(cache, a));
  std::thread reader([&] {
    while (!done) {
      const auto text = contentOf(cache);
      // A failed read counts too, since a file missing between replacements is also a failure.
      if (!text || (*text != a && *text != b)) ++bad;
    }
  });
  // Writes 9000 b's on even rounds and 4000 a's on odd ones, so the length changes every time.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(file::replaceFile(cache, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // Only the target remains, so each replacement's temporary file was removed or renamed.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.xml"});

  // A failed replace (a folder at the name) leaves no temporary file behind.
  std::filesystem::create_directory(pathOf(dir / "taken"));
  EXPECT_FALSE(file::replaceFile(dir / "taken", "text"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"cache.xml", "taken"}));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // replaceFile without a mode gives the file mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(FileTest, ALinkAtTheNameIsNeverFollowed) {
  TempFolder dir;
  const std::string target = dir / "target";
  put(target, "precious");
  std::filesystem::create_directory(pathOf(dir / "elsewhere"));
  if (!makeLink(target, dir / "link", false) ||
      !makeLink(dir / "elsewhere", dir / "folderlink", true)) {
    GTEST_SKIP() << "this system makes no links for this user";
  }

  EXPECT_EQ(file::inspect(dir / "link")->kind, file::Kind::Link);
  // The second argument follows the link, which reaches the regular target.
  EXPECT_EQ(file::inspect(dir / "link", true)->kind, file::Kind::File);
  for (file::Mode mode : {file::Mode::Append, file::Mode::Truncate}) {
    EXPECT_FALSE(file::openFile(dir / "link", mode, 0600).isOpen());
  }
  EXPECT_FALSE(file::readFile(dir / "link", 100));
  auto folder = file::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  // A subfolder reached through a link is refused.
  EXPECT_FALSE(folder->subfolder("folderlink", 0700));
  EXPECT_EQ(contentOf(target), "precious");

  // Replacing or removing a link changes the link, never what it points at.
  ASSERT_TRUE(file::replaceFile(dir / "link", "new"));
  // The link itself was swapped for a regular file holding the new text.
  EXPECT_EQ(file::inspect(dir / "link")->kind, file::Kind::File);
  EXPECT_EQ(contentOf(dir / "link"), "new");
  ASSERT_TRUE(makeLink(target, dir / "link2", false));
  EXPECT_TRUE(file::removeFile(dir / "link2"));
  // Removing link2 removed the link only; the target keeps its text.
  EXPECT_EQ(contentOf(target), "precious");
}

TEST(FileTest, AFolderThatIsMissingOrNotAFileAtTheName) {
  TempFolder dir;
  const std::string missing = dir / "no/such/folder";
  EXPECT_EQ(file::inspect(missing)->kind, file::Kind::Missing);
  EXPECT_FALSE(file::openFile(missing + "/log", file::Mode::Append, 0600).isOpen());
  // The failed open leaves a nonzero error code for callers to report.
  EXPECT_NE(file::lastError(), 0);
  EXPECT_FALSE(file::replaceFile(missing + "/cache", "x"));
  EXPECT_FALSE(file::Folder::open(missing));
  // Removing something already absent counts as success.
  EXPECT_TRUE(file::removeFile(missing + "/gone"));

  ASSERT_TRUE(file::createFolders(missing, 0700));
  // A second call on an existing folder also succeeds.
  ASSERT_TRUE(file::createFolders(missing, 0700));  // already there
  EXPECT_EQ(file::inspect(missing)->kind, file::Kind::Folder);
  EXPECT_TRUE(file::replaceFile(missing + "/cache", "x"));
  put(dir / "plain", "a file");
  EXPECT_FALSE(file::createFolders(dir / "plain", 0700));
  // A regular file anywhere on the path stops folder creation.
  EXPECT_FALSE(file::createFolders(dir / "plain/below", 0700));

  // A folder where a file is expected.
  EXPECT_FALSE(file::openFile(dir / "no", file::Mode::Append, 0600).isOpen());
  EXPECT_FALSE(file::readFile(dir / "no", 100));
  auto folder = file::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->subfolder("plain", 0700));
  // A name climbing out of the folder is refused.
  EXPECT_FALSE(folder->openFile("../escape", file::Mode::Append, 0600).isOpen());
#ifndef _WIN32
  // A pipe at the name fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(file::openFile(dir / "pipe", file::Mode::Append, 0600).isOpen());
  EXPECT_EQ(file::inspect(dir / "pipe")->kind, file::Kind::Other);
#endif
}

TEST(FileTest, ReadFileRefusesWhatIsLargerThanAllowed) {
  TempFolder dir;
  put(dir / "f", "12345");
  EXPECT_EQ(file::readFile(dir / "f", 5), "12345");
  // Five bytes against a limit of four: the whole read is refused, not cut short.
  EXPECT_FALSE(file::readFile(dir / "f", 4));
  // A missing file gives no value, while the empty one made next gives an empty string.
  EXPECT_EQ(file::readFile(dir / "empty", 4), std::nullopt);
  put(dir / "empty", "");
  EXPECT_EQ(file::readFile(dir / "empty", 4), "");
}

TEST(FileTest, AnOpenFolderKeepsItsPlace) {
  TempFolder dir;
  auto outer = file::Folder::open(dir.path());
  ASSERT_TRUE(outer);
  auto logs = outer->subfolder("logs", 0700);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->path(), dir / "logs");
  std::filesystem::create_directory(pathOf(dir / "elsewhere"));
  std::error_code ec;
  std::filesystem::rename(pathOf(dir / "logs"), pathOf(dir / "moved"), ec);
#ifdef _WIN32
  // Held open, the folder cannot be moved away and replaced by a junction.
  EXPECT_TRUE(ec);
  ASSERT_TRUE(logs->replaceFile("log", "x", 0600));
  EXPECT_EQ(contentOf(dir / "logs/log"), "x");
#else
  // Moved away and replaced by a link, it is still the folder written to.
  ASSERT_FALSE(ec);
  // The name logs now points at elsewhere, yet writes through the handle must still reach the
  // moved folder.
  ASSERT_TRUE(makeLink(dir / "elsewhere", dir / "logs", true));
  ASSERT_TRUE(logs->replaceFile("log", "x", 0600));
  file::File appended = logs->openFile("log", file::Mode::Append, 0600);
  ASSERT_TRUE(appended.write("y"));
  EXPECT_TRUE(logs->removeFile("nothing"));
  // x from the replace, then y from the append, both in the folder under its new name.
  EXPECT_EQ(contentOf(dir / "moved/log"), "xy");
  EXPECT_TRUE(namesIn(dir / "elsewhere").empty());
#endif
}

}  // namespace
