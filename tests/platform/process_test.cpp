/*
 * Checks the platform process layer: listing processes, starting a program by path or through PATH
 * with its arguments passed as given, collecting exit codes, ending children politely or by force,
 * and handing a path to the default opener. On POSIX, the ProcessTest fixture points HOME, the XDG
 * variables and TMPDIR into a fresh folder, and saves PATH so that TearDown can restore it. On
 * Windows, the child is this same test binary running the disabled ProcessChild.DISABLED_Role
 * test; that test reads its role from ARVEX_TEST_ROLE and answers with an exit code. Command-line
 * quoting there is checked against CommandLineToArgvW.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/src/win32/command_line.h"
#include "platform/sync.h"
#include "tests/platform/win32_test_support.h"
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/wait.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace process = platform::process;

namespace {

#ifndef _WIN32
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/arvex-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    setenv("HOME", base_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    setenv("ARVEX_RUNTIME_DIR", (base_ + "/run").c_str(), 1);
    setenv("TMPDIR", base_.c_str(), 1);
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset; the fallback gives TearDown something to restore.
    savedPath_ = path ? path : "/usr/bin:/bin";
  }
  void TearDown() override {
    // Restoring PATH keeps a test's extra bin folder from reaching later tests.
    setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(base_);
  }

  // Returns bare file names, so two sets can be compared without the folder prefix.
  std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string base_;
  std::string savedPath_;
};

// list must include this process, with its exe path matching /proc/self/exe, its name matching the
// first line of /proc/self/comm, and more than one entry overall.
TEST_F(ProcessTest, ListFindsThisProcessWithItsExecutable) {
  auto all = process::list();
  auto self = std::find_if(all.begin(), all.end(),
                           [](const process::ProcessInfo& p) { return p.pid == getpid(); });
  ASSERT_NE(self, all.end());
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(self->exePath, exe);
  EXPECT_EQ(self->exeName, std::filesystem::path(exe).filename().string());
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(self->name, name);
  EXPECT_GT(all.size(), 1u);
}

TEST_F(ProcessTest, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  const std::string dir = base_ + "/work";
  std::filesystem::create_directories(dir);
  // If a shell took part, these names would run touch on x, y or z, or expand *, and extra files
  // would appear in the folder.
  const std::vector<std::string> names = {"a\"; touch x", "b $(touch y) *", "c'`touch z`"};
  // Started in the folder, so whatever a shell would have made lands there too.
  auto cwd = std::filesystem::current_path();
  // The child inherits the working folder at start. The old one is restored before the ASSERT, so
  // a failure cannot leave later tests in the wrong folder.
  std::filesystem::current_path(dir);
  auto pid = process::start("touch", names);  // looked up in PATH
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(pid);
  EXPECT_EQ(process::wait(*pid), 0);
  // Exact set equality proves that only the three literal names were created.
  EXPECT_EQ(filesIn(dir), std::set<std::string>(names.begin(), names.end()));
}

TEST_F(ProcessTest, StartReportsExitCodesAndMissingPrograms) {
  auto ok = process::start("/bin/true", {});
  // "false" is found through PATH and exits with 1, which wait returns as is.
  auto failed = process::start("false", {});
  ASSERT_TRUE(ok && failed);
  EXPECT_EQ(process::wait(*ok), 0);
  EXPECT_EQ(process::wait(*failed), 1);
  // A missing absolute path, a missing name and an empty name all make start itself fail, instead
  // of yielding a child.
  EXPECT_FALSE(process::start(base_ + "/no-such-program", {}));
  EXPECT_FALSE(process::start("arvex-no-such-program", {}));
  EXPECT_FALSE(process::start("", {}));
}

TEST_F(ProcessTest, RequestEndAndTerminateEndAChild) {
  auto polite = process::start("sleep", {"30"});
  auto hard = process::start("sleep", {"30"});
  ASSERT_TRUE(polite && hard);

  // A 10ms wait that times out shows the child is still running before it is asked to end.
  EXPECT_FALSE(process::waitForExit(*polite, 10ms));
  EXPECT_TRUE(process::requestEnd(*polite));
  EXPECT_TRUE(process::waitForExit(*polite, 5s));
  // wait gives nullopt when the child ended by a signal rather than by exiting.
  EXPECT_EQ(process::wait(*polite), std::nullopt);  // ended by a signal

  EXPECT_TRUE(process::terminate(*hard));
  EXPECT_TRUE(process::waitForExit(*hard, 5s));
  EXPECT_EQ(process::wait(*hard), std::nullopt);
  // Once the child has been waited for, terminate has nothing left to end and reports false.
  EXPECT_FALSE(process::terminate(*hard));  // gone
}

TEST_F(ProcessTest, OpenWithDefaultHandsThePathToXdgOpenAsOneArgument) {
  // A stand-in xdg-open first in PATH records what it was given.
  const std::string bin = base_ + "/bin";
  const std::string record = base_ + "/record";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    // The script appends "$#|$1" to a .tmp file and then renames it into place, so the reader
    // never sees a half-written record.
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record << ".tmp'\n"
           << "mv '" << record << ".tmp' '" << record << "'\n";
  }
  chmod((bin + "/xdg-open").c_str(), 0700);
  // Putting bin first in PATH makes openWithDefault find this script before the system's xdg-open.
  setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);

  // Waits for the record, reads its one line and removes it, so the next call has to wait for a
  // new record.
  auto recorded = [&]() -> std::string {
    EXPECT_TRUE(arvex_test::waitUntil([&] { return std::filesystem::exists(record); }));
    std::string line;
    std::getline(std::ifstream(record), line);
    std::filesystem::remove(record);
    return line;
  };
  EXPECT_TRUE(process::openWithDefault(base_ + "/My Files/Quilo \"x\"; touch y.exe"));
  // "1|" shows that the whole path, with its spaces, quotes and semicolon, arrived as a single
  // argument.
  EXPECT_EQ(recorded(), "1|" + base_ + "/My Files/Quilo \"x\"; touch y.exe");
  EXPECT_TRUE(process::openWithDefault("--help"));  // never read as an option
  // A leading "--" is prefixed with "./", so xdg-open cannot read it as an option.
  EXPECT_EQ(recorded(), "1|./--help");
  EXPECT_FALSE(process::openWithDefault(""));
}

#else
namespace child = arvex_win32_test;

// The longest a test waits for a child to come up or to end.
constexpr std::chrono::milliseconds kPatience{10000};

// Arguments that a careless command line loses or splits.
const std::vector<std::string>& awkwardArguments() {
  // Covers the quoting rules: backslashes count only before a quote, and a trailing backslash sits
  // right before the closing quote. Also included are empty and all-blank arguments, control
  // characters, non-ASCII text, and characters special to cmd.
  static const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "line\nbreak",
      "say \"hi\"",
      "\"",
      "\\",
      "trailing\\",
      "C:\\Program Files\\Kestova\\",
      "\\\\server\\share\\\\",
      "back\\\"quote",
      "back\\\\\"quotes",
      "  ",
      "a\\b c\\d",
      "/FORCEDIR=C:\\fw dir\\",
      "\xC3\xBC\xE2\x9C\x93 \xE9\xBC\xA0",
      "%PATH% & | < > ^",
  };
  return args;
}

// Splits a command line with the system's own rules. argv is null on failure, and the result is
// then empty.
std::vector<std::string> splitLikeAProgram(const std::wstring& commandLine) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(child::toUtf8(argv[i]));
  LocalFree(argv);
  return out;
}

// buildCommandLine(program, args, out) must quote so that splitting gives back the program and
// every argument unchanged, including a program path with spaces or a trailing backslash.
TEST(ProcessCommandLine, RoundTripsThroughTheSystemsOwnSplitting) {
  for (const std::string program : {"C:\\Program Files\\Quilo\\Quilo.exe", "tool.exe", "C:\\a\\"}) {
    std::vector<std::wstring> wide;
    for (const auto& a : awkwardArguments()) wide.push_back(child::toWide(a));
    std::wstring line;
    ASSERT_TRUE(platform::win32::buildCommandLine(child::toWide(program), wide, line));
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), awkwardArguments().begin(), awkwardArguments().end());
    EXPECT_EQ(splitLikeAProgram(line), expected) << child::toUtf8(line);
  }
  // Each argument alone, so that one fault cannot hide behind another.
  for (const auto& a : awkwardArguments()) {
    std::wstring line;
    ASSERT_TRUE(platform::win32::buildCommandLine(L"x.exe", {child::toWide(a)}, line));
    EXPECT_EQ(splitLikeAProgram(line), (std::vector<std::string>{"x.exe", a})) << a;
  }
  std::wstring line;
  // A quote inside the program name cannot be quoted, so building is refused.
  EXPECT_FALSE(platform::win32::buildCommandLine(L"a\"b.exe", {}, line));
}

// The child side of the tests below, chosen by its role.
TEST(ProcessChild, DISABLED_Role) {
  const std::string role = child::envValue("ARVEX_TEST_ROLE");
  if (role == "args") {
    // Exits 0 when the arguments after this program's own are the awkward ones, unchanged.
    auto all = splitLikeAProgram(GetCommandLineW());
    const auto& expected = awkwardArguments();
    // Only the tail is compared, because the program name and the test runner's own options come
    // first.
    const bool same = all.size() >= expected.size() &&
                      std::equal(expected.begin(), expected.end(), all.end() - expected.size());
    ExitProcess(same ? 0 : 10);
  }
  if (role == "exit") ExitProcess(3);
  // Sleeps until the parent ends it.
  if (role == "sleep") Sleep(INFINITE);
  if (role == "window") {
    // A top-level window that ends the process when it is closed.
    WNDCLASSW wc{};
    // A lambda without captures converts to the plain function pointer that a window procedure has
    // to be.
    wc.lpfnWndProc = [](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      if (msg == WM_DESTROY) PostQuitMessage(0);
      return DefWindowProcW(w, msg, wp, lp);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ArvexProcessTestWindow";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"process test", WS_OVERLAPPEDWINDOW, 0, 0, 10,
                             10, nullptr, nullptr, wc.hInstance, nullptr);
    if (w == nullptr) ExitProcess(20);  // no display to make windows on
    // The ready event fires only once the window exists, so requestEnd in the parent has a window
    // to close.
    platform::NamedEvent::signal("Local\\arvex-window-ready");
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    ExitProcess(0);
  }
}

TEST(ProcessWin32, ListFindsThisProcessWithItsExecutable) {
  auto all = process::list();
  auto self = std::find_if(all.begin(), all.end(), [](const process::ProcessInfo& p) {
    return p.pid == static_cast<pid_t>(GetCurrentProcessId());
  });
  ASSERT_NE(self, all.end());
  const std::string exe = child::selfPath();
  EXPECT_EQ(self->exePath, exe);
  // The executable's name is the part of the path after the last backslash.
  EXPECT_EQ(self->exeName, exe.substr(exe.rfind('\\') + 1));
  EXPECT_EQ(self->name, self->exeName);
  EXPECT_GT(all.size(), 1u);
}

TEST(ProcessWin32, ArgumentsReachTheProgramLiterallyAndExitCodesComeBack) {
  auto args = child::startChild("ProcessChild.DISABLED_Role", "args", awkwardArguments());
  auto exits = child::startChild("ProcessChild.DISABLED_Role", "exit");
  ASSERT_TRUE(args && exits);
  EXPECT_EQ(process::wait(*args), 0);
  EXPECT_EQ(process::wait(*exits), 3);
  EXPECT_FALSE(process::start(child::selfPath() + ".missing", {}));
  EXPECT_FALSE(process::start("arvex-no-such-program", {}));
  EXPECT_FALSE(process::start("", {}));
  // As with buildCommandLine, a quote in the program name is refused before anything is started.
  EXPECT_FALSE(process::start("a\"b", {}));
}

// terminate takes the exit code to give the child, and wait then returns it.
TEST(ProcessWin32, TerminateEndsAChildWithTheGivenExitCode) {
  auto pid = child::startChild("ProcessChild.DISABLED_Role", "sleep");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(process::waitForExit(*pid, 10ms));
  // requestEnd works through the program's windows, so a child without one reports false.
  EXPECT_FALSE(process::requestEnd(*pid));  // no window to close
  EXPECT_TRUE(process::terminate(*pid, 9));
  EXPECT_TRUE(process::waitForExit(*pid, kPatience));
  EXPECT_EQ(process::wait(*pid), 9);
  EXPECT_FALSE(process::terminate(*pid));  // gone
  // Process id 0 cannot be terminated.
  EXPECT_FALSE(process::terminate(0));
}

TEST(ProcessWin32, RequestEndClosesTheProgramsWindows) {
  // The event is created before the child starts, so its signal cannot come before anyone is
  // waiting for it.
  auto ready = platform::NamedEvent::create("Local\\arvex-window-ready");
  ASSERT_TRUE(ready);
  auto pid = child::startChild("ProcessChild.DISABLED_Role", "window");
  ASSERT_TRUE(pid);
  // Either the window comes up, or the child ends because it could not make one.
  bool up = false;
  // Polls in steps of 20ms, checking in between with a zero wait whether the child has already
  // exited.
  for (auto end = std::chrono::steady_clock::now() + kPatience;
       !up && std::chrono::steady_clock::now() < end;) {
    up = ready->wait(20ms);
    if (!up && process::waitForExit(*pid, 0ms)) break;
  }
  if (!up) {
    // Exit code 20 is the child's report that it could not make a window; any other early end
    // fails the test.
    ASSERT_EQ(process::wait(*pid), 20);
    GTEST_SKIP() << "no display here to make windows on";
  }
  EXPECT_TRUE(process::requestEnd(*pid));
  EXPECT_TRUE(process::waitForExit(*pid, kPatience));
  EXPECT_EQ(process::wait(*pid), 0);
}
#endif  // _WIN32

}  // namespace
