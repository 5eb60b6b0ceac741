// The receiver bootloader protocols, command by command, against a scripted bootloader on
// the virtual clock: every time-out of a case is driven, none is waited through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dfu_controller.h"
#include "engine/dfu_protocol_table.h"
#include "engine/dfu_pure_hid.h"
#include "engine/engine.h"
#include "engine/enumerator.h"
#include "platform/usb_ids.h"
#include "tests/engine/dfu/dfu_test_support.h"
#include "tests/engine/dfu/scripted_bootloader.h"
#include "tests/engine/support/engine_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
namespace ids = platform::usb_ids;

// A command as the tests compare it: command byte, address, size and the first data byte.
struct Cmd {
  uint8_t t;
  uint16_t address = 0;
  uint8_t size = 0;
  uint8_t data0 = 0;
  bool operator==(const Cmd&) const = default;
};
// Lets gtest print a mismatching command as {D0 0880 1 01} rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Cmd& c) {
  return os << engine::format("{%02X %04X %u %02X}", c.t, c.address, c.size, c.data0);
}
// Reads byte 1 as the command, bytes 2 and 3 as a big-endian address, byte 4 as the size and byte
// 5 as the first data byte. Byte 0 is never compared. For example, bytes {x, 0xD0, 0x08, 0x80,
// 0x01, 0x01} give ProgramAt(0x0880).
Cmd CmdOf(const Report& r) {
  return {r[1], static_cast<uint16_t>(r[2] << 8 | r[3]), r[4], r[5]};
}

const Cmd kWindow{0x80};
// The erase, buffer clear, check and program commands share command byte 0xD0 and differ only in
// their first data byte: 0x00, 0x02, 0x03 and 0x01.
const Cmd kErase{0xD0, 0, 1, 0x00};
const Cmd kClear{0xD0, 0, 1, 0x02};
const Cmd kCheck{0xD0, 0, 1, 0x03};
const Cmd kLeave{0x70};
// The address is the slot's offset in the RAM buffer, not the flash address, so slot 7 is 0x0070
// in every group. The first byte tells the lines apart.
Cmd Write(uint16_t slot, uint8_t firstByte) {
  return {0xC0, static_cast<uint16_t>(slot * 16), 16, firstByte};
}
// Carries the flash address of the group, e.g. 0x0880 for the second group.
Cmd ProgramAt(uint16_t address) {
  return {0xD0, address, 1, 0x01};
}

// An image of `lines` 16-byte lines from 0x0800: line n holds the bytes n, n, ... so that
// every write can be told apart.
std::string LinesImage(size_t lines, uint16_t start = 0x0800) {
  std::string hex;
  for (size_t n = 0; n < lines; ++n) {
    const uint16_t address = static_cast<uint16_t>(start + n * 16);
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    std::string line = engine::format(":10%04X00", address);
    for (int i = 0; i < 16; ++i) {
      // Only the low byte of n is used, so past 256 lines the data bytes repeat. The address wraps
      // at 16 bits through the cast.
      line += engine::format("%02X", static_cast<unsigned>(n & 0xFF));
      sum += n & 0xFF;
    }
    hex += line + engine::format("%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  }
  return hex + ":00000001FF\n";
}

class BootloaderProtocolTest : public enginetest::EngineFixture {
 protected:
  void TearDown() override {
    // The engine goes first, while the bootloader still answers its last command.
    engine_.reset();
    // The base teardown runs after the engine is gone, while this fixture still holds bootloader_.
    EngineFixture::TearDown();
  }

  // Plugs the bootloader and starts the engine; the bootloader device's handle.
  ROVA_HANDLE StartOn(std::shared_ptr<ScriptedBootloader> bootloader) {
    bootloader_ = bootloader;
    Plug(bootloader_);
    engine::Timing timing;
    timing.statusSettle = 0ms;  // the status thread never waits on the clock
    Start(timing);
    // A handle of 0 means no bootloader arrival was seen. EXPECT lets the test go on and fail at a
    // later check.
    const ROVA_HANDLE h = ArrivalOf(ROVA_DEVTYPE_BOOTLOADER);
    EXPECT_NE(h, 0u);
    return h;
  }
  void RunJob(ROVA_HANDLE handle, const std::string& image) {
    // Kept as a member, so the image file lasts for the whole test, not just this call, while the
    // job reads it.
    image_ = std::make_unique<TempFile>("job.hex", image);
    // An ASSERT inside a void helper only returns from the helper; the calling test goes on.
    ASSERT_EQ(engine_->Dfu().StartJob(handle, engine::kDfuForcedReceiver, image_->u16()),
              ROVA_SUCCESS);
  }
  bool WaitEnd(size_t n = 1) { return log_.WaitFor("DFU Thread has finished", n); }
  // Waits until the job waits on the clock, then moves the clock by `d`.
  void AdvanceWhileWaiting(std::chrono::milliseconds d) {
    ASSERT_TRUE(arvex_test::waitUntil([&] { return clock_.waiters() > 0; }));
    // The clock moves only once something waits on it, so the advance counts against the wait the
    // silent command started.
    clock_.advance(d);
  }
  std::vector<Cmd> Commands() const {
    std::vector<Cmd> out;
    for (const Report& r : bootloader_->Commands()) out.push_back(CmdOf(r));
    return out;
  }

  std::shared_ptr<ScriptedBootloader> bootloader_;
  std::unique_ptr<TempFile> image_;
};

TEST_F(BootloaderProtocolTest, TheTessaroBootloaderTakesLinesEightAtATimeThroughItsRamBuffer) {
  const ROVA_HANDLE h = StartOn(std::make_shared<ScriptedBootloader>());
  RunJob(h, LinesImage(20));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u);

  // No "ICP" and no wait: the job started on the bootloader.
  std::vector<Cmd> expected = {kWindow, kErase};
  // The 20 lines fill groups of 8, 8 and 4. Group g is programmed at 0x0800 + g × 128 (eight
  // 16-byte lines), so at 0x0800, 0x0880 and 0x0900.
  for (uint16_t group = 0; group < 3; ++group) {
    expected.push_back(kClear);
    const uint16_t lines = group < 2 ? 8 : 4;
    for (uint16_t i = 0; i < lines; ++i) {
      // Slot i of group g holds line g × 8 + i, so the last group writes first bytes 16, 17, 18
      // and 19.
      expected.push_back(Write(i, static_cast<uint8_t>(group * 8 + i)));
    }
    expected.push_back(ProgramAt(static_cast<uint16_t>(0x0800 + group * 128)));
  }
  expected.push_back(kCheck);
  expected.push_back(kLeave);
  // Window, erase, three clears, 20 writes, three programs, check and leave: 30 commands in all.
  EXPECT_EQ(Commands(), expected);

  const auto events = events_.Events();
  // The same milestone sequence as the page bootloader's job further down.
  EXPECT_EQ(MilestonesOf(events), (std::vector<uint32_t>{5, 6, 1, 3, 8}));
  for (const Event& e : events) {
    if (e.code == ROVA_EVT_DFU_MILESTONE) {
      EXPECT_EQ(e.handle, h);
    }
  }
  EXPECT_TRUE(ProgressOf(events).empty());  // fewer than 100 lines report no progress
  EXPECT_EQ(events.back(), (Event{h, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_DONE}));
}

TEST_F(BootloaderProtocolTest, EightHundredLinesMakeAHundredGroupsAndAPercentEveryEightLines) {
  const ROVA_HANDLE h = StartOn(std::make_shared<ScriptedBootloader>());
  RunJob(h, LinesImage(800));
  ASSERT_TRUE(WaitEnd());
  size_t writes = 0, programs = 0, checks = 0;
  for (const Cmd& c : Commands()) {
    // 800 lines at 8 per group make 100 groups, hence 100 program commands and 800 writes.
    writes += c.t == 0xC0;
    // Matching needs command 0xD0, size 1 and first data byte 0x01. The erase, clear and check
    // carry other data bytes and so are never counted.
    programs += c == ProgramAt(c.address) && c.address != 0;
    checks += c == kCheck;
  }
  EXPECT_EQ(writes, 800u);
  EXPECT_EQ(programs, 100u);
  EXPECT_EQ(checks, 1u);
  // 800 lines over 100 percent is one percent every 8 lines, i.e. one per group.
  EXPECT_EQ(ProgressOf(events_.Events()), OneToHundred());
}

// The bootloader's failures, one command answered otherwise (or not at all), each with the job's
// status and what the bootloader was sent.
struct FailureCase {
  const char* name;
  // The failing command, as the position among the commands of the 20-line job.
  size_t at;
  // Wrong answers with ScriptedBootloader::Echo carrying 0x06. Silent answers nothing, so the
  // job's wait must be driven on the clock by `timeout`.
  enum { Wrong, Silent } kind;
  std::chrono::milliseconds timeout;  // to drive when silent
  ROVASTATUS status;
  // Every command the bootloader must have received, in order, compared as a whole.
  std::vector<Cmd> commands;
};

// A clear followed by the group's writes, stopping after upTo of them. Group(0, 8, 3) is the clear
// plus slots 0 to 2, the third write being the refused one. No program command is added; the cases
// append ProgramAt where it is sent.
std::vector<Cmd> Group(uint16_t group, uint16_t lines, uint16_t upTo = 8) {
  std::vector<Cmd> out = {kClear};
  for (uint16_t i = 0; i < std::min(lines, upTo); ++i) {
    out.push_back(Write(i, static_cast<uint8_t>(group * 8 + i)));
  }
  return out;
}
std::vector<Cmd> Cat(std::initializer_list<std::vector<Cmd>> parts) {
  std::vector<Cmd> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives gtest the case's name instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BootloaderFailureTest : public BootloaderProtocolTest,
                              public testing::WithParamInterface<FailureCase> {};

TEST_P(BootloaderFailureTest, EndsInItsStatusAndLeavesTheBootloader) {
  const FailureCase& c = GetParam();
  auto bootloader = std::make_shared<ScriptedBootloader>();
  // The script holds the bootloader as a raw pointer, so a script stored in the bootloader holds
  // no shared_ptr to its owner. Every command except the one at c.at gets the default answer.
  bootloader->SetScript([&, b = bootloader.get()](const Report& r, size_t i) {
    if (i != c.at) return b->Default(r);
    if (c.kind == FailureCase::Silent) return std::vector<Report>{};
    return std::vector<Report>{ScriptedBootloader::Echo(r, 0x06)};
  });
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(20));
  if (c.kind == FailureCase::Silent) {
    // The silent command is number c.at counted from zero, so c.at + 1 commands mean it has gone
    // out. Only then is its wait driven.
    ASSERT_TRUE(bootloader->WaitCommands(c.at + 1));
    AdvanceWhileWaiting(c.timeout);
  }
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(c.status)), 1u) << LogTail(log_);
  EXPECT_EQ(Commands(), c.commands);
  // Every failure case ends with the failed status as the last event, whichever command failed.
  EXPECT_EQ(events_.Events().back(),
            (Event{h, ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_FAILED}));
}

// The program addresses of the first two groups; the third group is programmed at 0x0900.
const uint16_t kG1 = 0x0800, kG2 = 0x0880;
// Each case's name becomes the test's suffix, so the names must be unique and made only of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Failures, BootloaderFailureTest,
    testing::Values(
        // An erase answered with another byte: nothing more but the restart.
        FailureCase{"EraseRefused",
                    1,
                    FailureCase::Wrong,
                    0ms,
                    ROVA_GENERIC_DFU_ERROR,
                    {kWindow, kErase, kLeave}},
        // The rest of the group still goes out after a write that times out; the group is
        // not programmed; the check is still asked for.
        FailureCase{"WriteTimesOut", 5, FailureCase::Silent, 50ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase}, Group(0, 8), {kCheck, kLeave}})},
        // A refused write ends the group at once.
        FailureCase{"WriteRefused", 5, FailureCase::Wrong, 0ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase}, Group(0, 8, 3), {kCheck, kLeave}})},
        FailureCase{
            "ClearRefused", 12, FailureCase::Wrong, 0ms, ROVA_GENERIC_DFU_ERROR,
            Cat({{kWindow, kErase}, Group(0, 8), {ProgramAt(kG1)}, {kClear}, {kCheck, kLeave}})},
        FailureCase{
            "ClearTimesOut", 12, FailureCase::Silent, 100ms, ROVA_GENERIC_DFU_ERROR,
            Cat({{kWindow, kErase}, Group(0, 8), {ProgramAt(kG1)}, {kClear}, {kCheck, kLeave}})},
        FailureCase{"ProgramRefused", 11, FailureCase::Wrong, 0ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase}, Group(0, 8), {ProgramAt(kG1)}, {kCheck, kLeave}})},
        FailureCase{"ProgramTimesOut", 21, FailureCase::Silent, 50ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase},
                         Group(0, 8),
                         {ProgramAt(kG1)},
                         Group(1, 8),
                         {ProgramAt(kG2)},
                         {kCheck, kLeave}})},
        FailureCase{"CheckRefused", 28, FailureCase::Wrong, 0ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase},
                         Group(0, 8),
                         {ProgramAt(kG1)},
                         Group(1, 8),
                         {ProgramAt(kG2)},
                         Group(2, 4),
                         {ProgramAt(0x0900)},
                         {kCheck, kLeave}})},
        FailureCase{"CheckTimesOut", 28, FailureCase::Silent, 1000ms, ROVA_GENERIC_DFU_ERROR,
                    Cat({{kWindow, kErase},
                         Group(0, 8),
                         {ProgramAt(kG1)},
                         Group(1, 8),
                         {ProgramAt(kG2)},
                         Group(2, 4),
                         {ProgramAt(0x0900)},
                         {kCheck, kLeave}})}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(BootloaderProtocolTest,
       AnEraseThatOutlastsItsWaitIsTakenAsDoneAndItsLateAnswerIsNotTakenForTheNext) {
  auto bootloader = std::make_shared<ScriptedBootloader>();
  Report lateErase;
  bootloader->SetScript([&, b = bootloader.get()](const Report& r, size_t i) {
    if (i == 1) {  // the erase: no answer in its time
      lateErase = r;
      return std::vector<Report>{};
    }
    // It comes while the first line is written, just before that line's own answer.
    if (i == 3) return std::vector<Report>{lateErase, r};
    return b->Default(r);
  });
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(20));
  // Two commands mean the erase has gone out. Its wait is then driven by 2000 ms, after which the
  // job goes on as if the erase had been done.
  ASSERT_TRUE(bootloader->WaitCommands(2));
  AdvanceWhileWaiting(2000ms);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  // This is the same count as the plain 20-line job. The late erase answer, which arrives just
  // before the first write's own answer, is not taken for it, and nothing is resent.
  EXPECT_EQ(bootloader->Commands().size(), 30u);  // the whole job, nothing sent twice
  // The late answer is logged once as dropped, with command D0, address 0 and size 1.
  EXPECT_EQ(log_.Count("RSP (late, dropped): T[d0], A[0000], S[01]"), 1u);
}

TEST_F(BootloaderProtocolTest, ACheckAnsweredAfterAnEarlierFailureStillEndsWithThatFailure) {
  auto bootloader = std::make_shared<ScriptedBootloader>();
  bootloader->SetScript([b = bootloader.get()](const Report& r, size_t i) {
    // Command 4 is the second write of the first group, slot 1. The refusal ends that group, yet
    // the check still goes out and gets its default answer.
    if (i == 4) return std::vector<Report>{ScriptedBootloader::Echo(r, 0x06)};  // a write
    return b->Default(r);  // the check answers 0xD0
  });
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(20));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_GENERIC_DFU_ERROR)), 1u);
  // The first failure is the one reported: the write error with code 0x6 is logged, and no check
  // failure is.
  EXPECT_EQ(log_.Count(":: DFU :: RAM buffer writing error [0X6]"), 1u);
  EXPECT_EQ(log_.Count(":: DFU :: CRC check failed"), 0u);
}

// An image the bootloader cannot take is refused before anything is erased: the receiver
// keeps the firmware it has.
TEST_F(BootloaderProtocolTest, AnImageOutsideTheWindowIsRefusedBeforeTheErase) {
  auto bootloader = std::make_shared<ScriptedBootloader>();
  // The window runs from 0xF000 to 0xFFEF, while the image's lines lie at 0x0800 to 0x093F, all
  // outside it.
  bootloader->SetWindow(0xF000, 0xFFEF, 0x200);
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(20));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), 1u);
  // Only the window query and the leave are sent. Without an erase the flash is untouched.
  EXPECT_EQ(Commands(), (std::vector<Cmd>{kWindow, kLeave}));
}

TEST_F(BootloaderProtocolTest, AGapInsideARamBufferGroupIsRefusedBeforeTheErase) {
  const ROVA_HANDLE h = StartOn(std::make_shared<ScriptedBootloader>());
  std::string image = LinesImage(20);
  // Removes the whole record at 0x0830, up to and including its newline. That is the fourth line
  // of the 128-byte group starting at 0x0800, so the group keeps a hole.
  image.erase(image.find(":100830"), image.find('\n', image.find(":100830")) + 1 -
                                         image.find(":100830"));  // line 3 of group 1 gone
  RunJob(h, image);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_RESOURCE_ERROR)), 1u);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{kWindow, kLeave}));
}

// ---- The one-line-per-write bootloader ----

TEST_F(BootloaderProtocolTest, ThePageBootloaderErasesEveryPageAndWritesTheFirstLineLast) {
  auto bootloader = std::make_shared<ScriptedBootloader>(ids::kBootloaderPureHidPid);
  // A window from 0x0000 to 0x03FF in pages of 0x0100, i.e. four pages; the four image lines fill
  // only 0x0000 to 0x003F.
  bootloader->SetWindow(0x0000, 0x03FF, 0x0100);
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(4, 0x0000));
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(log_.Count(Finished(ROVA_SUCCESS)), 1u) << LogTail(log_);
  EXPECT_EQ(Commands(), (std::vector<Cmd>{kWindow,
                                          {0x30, 0x0000, 1},
                                          {0x30, 0x0100, 1},
                                          {0x30, 0x0200, 1},
                                          {0x30, 0x0300, 1},
                                          {0x20, 0x0010, 16, 1},
                                          {0x20, 0x0020, 16, 2},
                                          {0x20, 0x0030, 16, 3},
                                          {0x20, 0x0001, 15, 0},
                                          {0x20, 0x0000, 1, 0},
                                          kLeave}));
  EXPECT_EQ(MilestonesOf(events_.Events()), (std::vector<uint32_t>{5, 6, 1, 3, 8}));
}

// The parameter is the code that answers a write, paired with the log line that code must produce.
class PageWriteAnswerTest : public BootloaderProtocolTest,
                            public testing::WithParamInterface<std::pair<uint8_t, const char*>> {};

TEST_P(PageWriteAnswerTest, EndsTheWriteWithADeviceError) {
  const auto [code, line] = GetParam();
  auto bootloader = std::make_shared<ScriptedBootloader>(ids::kBootloaderPureHidPid);
  // A single page, so the commands run: window 0, erase 1, the write of the line at 0x0010 as 2,
  // and the write of the line at 0x0020 as 3.
  bootloader->SetWindow(0x0000, 0x00FF, 0x0100);
  bootloader->SetScript([b = bootloader.get(), code = code](const Report& r, size_t i) {
    // The line at 0x0020 is the one answered with the case's code, hence "address 20" in the
    // out-of-range message.
    if (i == 3) return std::vector<Report>{ScriptedBootloader::Echo(r, code)};
    return b->Default(r);
  });
  const ROVA_HANDLE h = StartOn(bootloader);
  RunJob(h, LinesImage(4, 0x0000));
  ASSERT_TRUE(WaitEnd());
  // Each of these codes, including the unlisted 0x06, ends the job with a device error.
  EXPECT_EQ(log_.Count(Finished(ROVA_DEVICE_ERROR)), 1u);
  EXPECT_EQ(log_.Count(line), 1u);
  EXPECT_EQ(bootloader->Commands().size(), 5u);  // window, erase, two writes, leave
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PageWriteAnswerTest,
    testing::Values(
        std::pair<uint8_t, const char*>{
            0x21, ":: DFU :: DataLine at address 20 is out of range. Skipped."},
        std::pair<uint8_t, const char*>{0x22, ":: DFU :: MCU verification failed"},
        std::pair<uint8_t, const char*>{0x23, ":: DFU :: First Byte writing failure."},
        std::pair<uint8_t, const char*>{0x24, ":: DFU :: CRC failed. Skipped."},
        std::pair<uint8_t, const char*>{0x06, ":: DFU :: Unknown Write Error"}));

// ---- Choosing the protocol, and the bootloader's identity ----

TEST(DfuProtocolTable, BootloadersByProductAndReceiversByFirmwareNumber) {
  using engine::DfuProtocolKind;
  // A bootloader's protocol is chosen by its product id alone.
  EXPECT_EQ(engine::BootloaderProtocol(ids::kReceiverBootloaderPid).kind,
            DfuProtocolKind::PicoGoldie);
  EXPECT_EQ(engine::BootloaderProtocol(ids::kBootloaderGoldiePid).kind,
            DfuProtocolKind::PicoGoldie);
  EXPECT_EQ(engine::BootloaderProtocol(ids::kBootloaderPureHidPid).kind, DfuProtocolKind::PureHid);
  EXPECT_EQ(engine::BootloaderProtocol(ids::kBootloaderDuckyPid).kind, DfuProtocolKind::DuckyHid);
  EXPECT_EQ(engine::BootloaderProtocol(ids::kBootloaderDucky2Pid).kind, DfuProtocolKind::DuckyHid);
  EXPECT_EQ(engine::BootloaderProtocol(ids::kBootloaderNoProtocolPid).kind, DfuProtocolKind::None);
  // Receivers are mapped by firmware number. Neighbours such as 0x15 and 0x16, or 0x39 and 0x40,
  // share a kind; 0x99 still maps to Lite1, and 0x41 maps to none.
  const std::pair<uint32_t, DfuProtocolKind> numbers[] = {
      {0x12, DfuProtocolKind::PureHid},    {0x21, DfuProtocolKind::PureHid},
      {0x13, DfuProtocolKind::DuckyHid},   {0x24, DfuProtocolKind::DuckyHid},
      {0x39, DfuProtocolKind::PicoGoldie}, {0x40, DfuProtocolKind::PicoGoldie},
      {0x15, DfuProtocolKind::Lite1},      {0x16, DfuProtocolKind::Lite1},
      {0x99, DfuProtocolKind::Lite1},      {0x41, DfuProtocolKind::None}};
  for (const auto& [number, kind] : numbers) {
    EXPECT_EQ(engine::ReceiverProtocol(number).kind, kind) << std::hex << number;
    // Lite1 and None are the only kinds that report no update of paired devices.
    EXPECT_EQ(engine::ReceiverProtocol(number).updatesPairedDevices,
              kind != DfuProtocolKind::Lite1 && kind != DfuProtocolKind::None);
  }
  ROVA_DEVICE_INFO receiver = engine::NewDeviceRecord();
  // A firmware text with number 039 selects the same kind as 0x39 in the table above.
  engine::setRecordText(receiver.FW, std::string("RQR_039_002_00021"));
  EXPECT_EQ(engine::SelectDfuProtocol(receiver).kind, DfuProtocolKind::PicoGoldie);
  receiver.DevType = ROVA_DEVTYPE_MOUSE;
  // The same record with a mouse type selects Lite1, whatever its firmware text.
  EXPECT_EQ(engine::SelectDfuProtocol(receiver).kind, DfuProtocolKind::Lite1);
}

TEST(DfuProtocolTable, BootloaderIdentityText) {
  auto parse = [](const std::string& s) {
    // The identity is passed as raw bytes with a length, so no terminator is needed.
    return engine::ParseBootloaderIdentity(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const auto v = parse("RQR39.02_B0034");
  ASSERT_TRUE(v);
  // The parsed fields come out zero-padded to three, three and five digits, joined by underscores.
  EXPECT_EQ(engine::FirmwareName(*v), "RQR_039_002_00034");
  // Refused in turn: a firmware number of 00, a non-digit in that number, a separator other than
  // '.', and a build of three digits instead of four.
  EXPECT_FALSE(parse("RQR00.02_B0034"));  // no firmware number
  EXPECT_FALSE(parse("RQR3X.02_B0034"));
  EXPECT_FALSE(parse("RQR39-02_B0034"));
  EXPECT_FALSE(parse("RQR39.02_B003"));
}

}  // namespace
