// Raw reports to the simulated mouse: every command of every feature, and its errors.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/sim/raw_client.h"

namespace {

using sim::SimulatedMouse;
using simtest::Report;
using namespace std::chrono_literals;

// Feature indexes in normal mode.
constexpr uint8_t kRoot = 0, kSet = 1, kInfo = 2, kName = 3, kCookie = 4, kDfuCtl = 5, kLed = 6,
                  kProfiles = 7;
// Software id carried in the low nibble of byte 3 of every command; answers echo it back.
constexpr uint8_t kSwid = 0x0A;

// Builds a command as report id, 0xFF, feature index, function<<4|software id, then params padded
// with zeros to 7 bytes. More than 3 params switch the id to 0x11 with no further padding. For
// example, cmd(kRoot, 1, {0, 0, 0x5A}) gives {0x10, 0xFF, 0, 0x1A, 0, 0, 0x5A}, and 16 params give
// a 20-byte 0x11 report.
Report cmd(uint8_t index, uint8_t fn, std::vector<uint8_t> params = {}) {
  Report r = {0x10, 0xFF, index, static_cast<uint8_t>(fn << 4 | kSwid)};
  r.insert(r.end(), params.begin(), params.end());
  if (r.size() < 7) r.resize(7, 0);
  if (r.size() > 7) r[0] = 0x11;
  return r;
}
// Takes up to n result bytes after the 4-byte header, clipped to what the answer holds. A short
// answer therefore yields fewer bytes and fails the comparison instead of reading past its end.
Report result(const Report& answer, size_t n) {
  return Report(answer.begin() + 4, answer.begin() + 4 + std::min(n, answer.size() - 4));
}
// Expected error answer: 0xFF in byte 2, then the failing index, the function/software-id byte and
// the code.
Report qorp20Error(uint8_t index, uint8_t fn, uint8_t code) {
  return {0x10, 0xFF, 0xFF, index, static_cast<uint8_t>(fn << 4 | kSwid), code, 0};
}

// Each test gets its own backend with one default mouse plugged in by SetUp.
class MouseReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { plugMouse({}); }

  // Order matters: the client is dropped first, then any previous mouse is unplugged, before the
  // new mouse is plugged and reopened. Latency is forced to zero whatever the caller passed, so
  // exchanges never wait on the clock.
  void plugMouse(sim::MouseConfig config, sim::MouseFaults faults = {}) {
    client.reset();
    if (mouse) backend->unplug(*backend->plugOf(*mouse));
    faults.latency = 0us;
    mouse = std::make_shared<SimulatedMouse>(config);
    mouse->setFaults(faults);
    plug = backend->plug(mouse);
    client = std::make_unique<simtest::RawClient>(*backend, backend->paths(plug));
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend = sim::SimulatedHidBackend::create();
  std::shared_ptr<SimulatedMouse> mouse;
  uint64_t plug = 0;
  std::unique_ptr<simtest::RawClient> client;
};

// enumerate returns 0 on success. The short collection (usage 1, 7-byte output) and the long one
// (usage 2, 20-byte input) must share one parentId.
TEST_F(MouseReportsTest, ExposesAShortAndALongCollectionUnderOneParent) {
  std::vector<platform::hid::CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].attributes.vendorId, platform::usb_ids::kVendorId);
  EXPECT_EQ(list[0].attributes.productId, platform::usb_ids::kMousePid);
  EXPECT_EQ(list[0].caps.usagePage, 0xFF00);
  EXPECT_EQ(list[0].caps.usage, 1);
  EXPECT_EQ(list[0].caps.outputReportByteLength, 7);
  EXPECT_EQ(list[1].caps.usage, 2);
  EXPECT_EQ(list[1].caps.inputReportByteLength, 20);
  EXPECT_EQ(list[0].parentId, list[1].parentId);
  EXPECT_EQ(list[0].product, "Arvex Tessaro");
}

// Cases run in order against one mouse, so later reads depend on earlier writes (cookie, LED
// control, onboard mode, profile data). The write begins at sector 2, offset 0x10, length 0x14 =
// 20: the first data report takes 16 bytes (answer 16), the second only 4 (answer 20). Reading at
// 0x10 + 16 = 0x20 therefore returns just four 0xCD bytes.
TEST_F(MouseReportsTest, AnswersEveryCommandOfEveryNormalModeFeature) {
  struct Case {
    const char* what;
    Report command;
    Report expected;  // the answer's result bytes (as many as given)
  };
  const Case cases[] = {
      {"root: feature 0x0003 at index 2", cmd(kRoot, 0, {0x00, 0x03}), {2, 0, 2}},
      {"root: 0x8100 at 7", cmd(kRoot, 0, {0x81, 0x00}), {7, 0, 0}},
      {"root: absent feature is index 0", cmd(kRoot, 0, {0x00, 0xD0}), {0, 0, 0}},
      {"root: ping echoed", cmd(kRoot, 1, {0, 0, 0x5A}), {4, 0, 0x5A}},
      {"feature set: count", cmd(kSet, 0), {7}},
      {"feature set: index 1 is itself", cmd(kSet, 1, {1}), {0x00, 0x01, 0, 1}},
      {"feature set: index 6", cmd(kSet, 1, {6}), {0x13, 0x00, 0, 0}},
      {"fw info: entities and pid", cmd(kInfo, 0), {3, 0x5A, 0x17, 0xC0, 0xDE, 0, 0, 0xA7, 0xE0}},
      {"fw info: main", cmd(kInfo, 1, {0}), {0, 'M', 'P', 'M', 0x03, 0x02, 0x00, 0x19, 1}},
      {"fw info: bootloader", cmd(kInfo, 1, {1}), {1, 'B', 'O', 'T', 0x01, 0x01, 0x00, 0x05, 0}},
      {"fw info: type 6", cmd(kInfo, 1, {2}), {6, 'R', 'Q', 'I', 0x00, 0x01, 0x00, 0x09, 0}},
      {"name: length", cmd(kName, 0), {13}},
      {"name: chunk at 6", cmd(kName, 1, {6}), {'T', 'e', 's', 's', 'a', 'r', 'o'}},
      {"name: type", cmd(kName, 2), {3}},
      {"cookie: starts at 0", cmd(kCookie, 0), {0, 0}},
      {"cookie: set", cmd(kCookie, 1, {0x12, 0x34}), {}},
      {"cookie: read back", cmd(kCookie, 0), {0x12, 0x34}},
      {"dfu control: state", cmd(kDfuCtl, 0), {0, 0, 0}},
      {"dfu control: enter flag 0 does nothing", cmd(kDfuCtl, 1, {0, 0, 0, 0, 'D', 'F', 'U'}), {}},
      {"led: count", cmd(kLed, 0), {4}},
      {"led: info of the DPI LED", cmd(kLed, 1, {1}), {1, 2, 1, 0x00, 0x83, 2}},
      {"led: sw control off", cmd(kLed, 2), {0}},
      {"led: sw control on", cmd(kLed, 3, {1}), {}},
      {"led: sw control reads back", cmd(kLed, 2), {1}},
      {"led: set state", cmd(kLed, 5, {2, 0x01, 0x02, 0, 0, 0, 0, 0xFF, 0xFF}), {}},
      {"led: state reads back", cmd(kLed, 4, {2}), {2, 0x01, 0x02, 0, 0, 0, 0, 0xFF, 0xFF}},
      {"led: nv config", cmd(kLed, 6, {2}), {2, 0x23}},
      {"led: set nv config", cmd(kLed, 7, {2, 0x44}), {}},
      {"led: nv config reads back", cmd(kLed, 6, {2}), {2, 0x44}},
      {"profiles: info", cmd(kProfiles, 0), {1, 1, 1, 5, 0, 8, 16, 0x01, 0x00, 0x0A}},
      {"profiles: host mode", cmd(kProfiles, 1, {2}), {}},
      {"profiles: mode reads back", cmd(kProfiles, 2), {2}},
      {"profiles: activate 3", cmd(kProfiles, 3, {0, 3}), {}},
      {"profiles: active reads back", cmd(kProfiles, 4), {0, 3}},
      {"profiles: begin write", cmd(kProfiles, 6, {0, 2, 0, 0x10, 0, 0x14}), {}},
      {"profiles: 16 bytes", cmd(kProfiles, 7, Report(16, 0xAB)), {0, 16}},
      {"profiles: 4 more", cmd(kProfiles, 7, Report(16, 0xCD)), {0, 20}},
      {"profiles: end write", cmd(kProfiles, 8), {}},
      {"profiles: read written bytes",
       cmd(kProfiles, 5, {0, 2, 0, 0x10}),
       {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
        0xAB}},
      {"profiles: the tail of the write",
       cmd(kProfiles, 5, {0, 2, 0, 0x20}),
       {0xCD, 0xCD, 0xCD, 0xCD}},
      {"profiles: macro", cmd(kProfiles, 9, {0, 1, 0, 2}), {}},
      {"profiles: macro with result", cmd(kProfiles, 10, {0x12, 0x34}), {0x12, 0x34}},
      {"profiles: resolution", cmd(kProfiles, 11), {0}},
      {"profiles: set resolution", cmd(kProfiles, 12, {3}), {}},
      {"profiles: resolution reads back", cmd(kProfiles, 11), {3}},
  };
  for (const auto& tc : cases) {
    // Each case's exchange must yield at least a full short report before its bytes are inspected.
    Report answer = client->exchange(tc.command);
    ASSERT_GE(answer.size(), 7u) << tc.what;
    // The header is echoed with our software id; results follow.
    EXPECT_EQ(Report(answer.begin() + 1, answer.begin() + 4),
              Report(tc.command.begin() + 1, tc.command.begin() + 4))
        << tc.what;
    EXPECT_EQ(result(answer, tc.expected.size()), tc.expected) << tc.what;
    // A short report has room for only 3 result bytes, so any longer expected result must arrive
    // as a long 0x11 report.
    if (tc.expected.size() > 3) {
      EXPECT_EQ(answer[0], 0x11) << tc.what;
    }
  }
  // The cookie set by the params {0x12, 0x34} reads back as the big-endian value 0x1234.
  EXPECT_EQ(mouse->cookie(), 0x1234);
  // No report is left pending, so every command got exactly one answer.
  EXPECT_TRUE(client->quiet());
}

TEST_F(MouseReportsTest, RefusesBadRequestsWithFeatureProtocolErrors) {
  struct Case {
    const char* what;
    Report command;
    uint8_t code;
  };
  const Case cases[] = {
      {"index beyond the feature table", cmd(8, 0), 6},
      {"unknown function", cmd(kRoot, 9), 7},
      {"feature set index beyond the count", cmd(kSet, 1, {8}), 2},
      {"fw info entity beyond the count", cmd(kInfo, 1, {3}), 2},
      {"name offset beyond the name", cmd(kName, 1, {13}), 2},
      {"enter dfu with a wrong tag", cmd(kDfuCtl, 1, {1, 0, 0, 0, 'D', 'F', 'X'}), 2},
      {"enter dfu in a short report", cmd(kDfuCtl, 1, {1, 0, 0}), 2},
      {"led info beyond the count", cmd(kLed, 1, {4}), 2},
      {"led nv of an unknown led", cmd(kLed, 6, {9}), 2},
      {"onboard mode 3", cmd(kProfiles, 1, {3}), 2},
      {"profile 0", cmd(kProfiles, 3, {0, 0}), 2},
      {"read beyond the sector", cmd(kProfiles, 5, {0, 1, 0, 0xF8}), 2},
      {"read sector 16", cmd(kProfiles, 5, {0, 16, 0, 0}), 2},
      {"write data without begin", cmd(kProfiles, 7, Report(16, 1)), 2},
      {"begin write beyond the sector", cmd(kProfiles, 6, {0, 0, 0, 0xF0, 0, 0x20}), 2},
      {"resolution step 5", cmd(kProfiles, 12, {5}), 2},
  };
  for (const auto& tc : cases) {
    // The function is recovered from the high nibble of byte 3. The error echoes byte 2 as given,
    // which also covers the out-of-table index 8.
    uint8_t fn = tc.command[3] >> 4;
    EXPECT_EQ(client->exchange(tc.command), qorp20Error(tc.command[2], fn, tc.code)) << tc.what;
  }
  // An incomplete write is not committed.
  auto before = mouse->profileMemory();
  // Begins a 0x20-byte write but sends only 16 bytes. End-write must then fail with code 2, and
  // profile memory must stay as it was.
  client->exchange(cmd(kProfiles, 6, {0, 0, 0, 0, 0, 0x20}));
  client->exchange(cmd(kProfiles, 7, Report(16, 0x99)));
  EXPECT_EQ(client->exchange(cmd(kProfiles, 8)), qorp20Error(kProfiles, 8, 2));
  EXPECT_EQ(mouse->profileMemory(), before);
}

TEST_F(MouseReportsTest, AnswerFaultsDropDuplicateCorruptAndBusy) {
  // Fault counts name which answer is affected: the 1st is dropped, the 2nd duplicated, the 3rd
  // corrupted; 0 leaves busy answers off.
  sim::MouseFaults f;
  f.dropAnswer = 1;
  f.duplicateAnswer = 2;
  f.corruptAnswer = 3;
  f.busyCommands = 0;
  plugMouse({}, f);
  Report ping = cmd(kRoot, 1, {0, 0, 0x77});
  ASSERT_EQ(client->write(ping), 0u);
  EXPECT_TRUE(client->quiet());  // answer 1 dropped
  Report answer = client->exchange(ping);
  EXPECT_EQ(result(answer, 3), (Report{4, 0, 0x77}));
  EXPECT_EQ(client->next()->report, answer);                                 // answer 2 twice
  // The corrupted answer has its result bytes inverted: 4→0xFB, 0→0xFF, 0x77→0x88.
  EXPECT_EQ(result(client->exchange(ping), 3), (Report{0xFB, 0xFF, 0x88}));  // inverted

  // Faults set directly do not pass through plugMouse, so latency is zeroed here again. The next
  // two commands are answered busy (code 8) and the third succeeds.
  f = {};
  f.latency = 0us;
  f.busyCommands = 2;
  mouse->setFaults(f);
  EXPECT_EQ(client->exchange(ping), qorp20Error(kRoot, 1, 8));
  EXPECT_EQ(client->exchange(ping), qorp20Error(kRoot, 1, 8));
  EXPECT_EQ(result(client->exchange(ping), 3), (Report{4, 0, 0x77}));
}

TEST_F(MouseReportsTest, ALegacyDeviceRefusesTheFeatureProtocol) {
  sim::MouseFaults f;
  f.legacy = true;
  plugMouse({}, f);
  // A legacy device answers with 0x8F in byte 2, echoes the index and the function/software-id
  // byte, and gives code 1.
  EXPECT_EQ(client->exchange(cmd(kRoot, 1, {0, 0, 0x33})),
            (Report{0x10, 0xFF, 0x8F, 0x00, 0x1A, 0x01, 0}));
}

// The clock starts 300 us into a frame at 5.3 ms. The default answer is due at the 6 ms boundary,
// 700 us later, while a fixed 1000 us latency is due at 6.3 ms.
TEST_F(MouseReportsTest, AnswersLeaveAtTheNextFrameByDefaultOrAfterAFixedLatency) {
  struct Case {
    const char* what;
    std::chrono::microseconds latency;
    std::chrono::microseconds silentFor;  // after the command, which arrives 300 us into a frame
  };
  const Case cases[] = {
      {"default: at the next 1 ms frame boundary", sim::MouseFaults::kNextFrame, 700us},
      {"fixed: the whole latency after the command", 1000us, 1000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::VirtualClock clock(platform::Clock::time_point(5ms + 300us));
    platform::setClockForTesting(&clock);
    // Unhooks the virtual clock on every exit path, including a failed ASSERT, because the clock
    // is local to the loop body.
    struct Restore {
      ~Restore() { platform::setClockForTesting(nullptr); }
    } restore;
    sim::MouseFaults f;
    f.latency = c.latency;
    mouse->setFaults(f);
    Report ping = cmd(kRoot, 1, {0, 0, 0x42});
    ASSERT_EQ(client->write(ping), 0u);
    while (clock.waiters() == 0) std::this_thread::yield();
    // One microsecond short of the due time nothing may arrive; the final microsecond must release
    // the answer.
    clock.advance(c.silentFor - 1us);
    EXPECT_TRUE(client->quiet());
    clock.advance(1us);
    auto answer = client->next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(result(answer->report, 3), (Report{4, 0, 0x42}));
  }
}

TEST_F(MouseReportsTest, UnsolicitedReportsReachTheHostUnchanged) {
  // Another program (software id 3) setting its cookie, as the mouse echoes it to all.
  Report foreign = {0x10, 0xFF, kCookie, 0x13, 0xBE, 0xEF, 0};
  mouse->sendUnsolicited(foreign);
  EXPECT_EQ(client->next()->report, foreign);
}

// In bootloader mode the feature set shrinks to 3, index 3 is feature 0x00D0 and 0x00C2 is absent.
// The bootloader entity now carries 1 in its last byte instead of 0.
TEST_F(MouseReportsTest, BootloaderModeHasTheDfuFeatureAndItsStatuses) {
  sim::MouseConfig config;
  config.startInBootloader = true;
  plugMouse(config);
  std::vector<platform::hid::CollectionInfo> list;
  backend->enumerate(list);
  EXPECT_EQ(list[0].attributes.productId, platform::usb_ids::kMouseBootloaderPid);
  EXPECT_EQ(result(client->exchange(cmd(kSet, 0)), 1), Report{3});
  EXPECT_EQ(result(client->exchange(cmd(kSet, 1, {3})), 2), (Report{0x00, 0xD0}));
  EXPECT_EQ(result(client->exchange(cmd(kRoot, 0, {0x00, 0xC2})), 1), Report{0});
  EXPECT_EQ(result(client->exchange(cmd(kInfo, 1, {1})), 9),
            (Report{1, 'B', 'O', 'T', 0x01, 0x01, 0x00, 0x05, 1}));

  constexpr uint8_t kDfu = 3;
  // A data block before any start, and an unknown tag.
  EXPECT_EQ(result(client->exchange(cmd(kDfu, 1, Report(16, 0))), 5), (Report{0, 0, 0, 0, 6}));
  Report badStart = {0, 1, 'X', 'X', 'X', '0', '1', '_', 'D', '0', 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(result(client->exchange(cmd(kDfu, 4, badStart)), 5), (Report{0, 0, 0, 0, 4}));
  Report noBlocks = {0, 1, 'M', 'P', 'M', '0', '1', '_', 'D', '0', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(result(client->exchange(cmd(kDfu, 4, noBlocks)), 5), (Report{0, 0, 0, 0, 4}));
  EXPECT_EQ(client->exchange(cmd(kDfu, 6)), qorp20Error(kDfu, 6, 7));
  EXPECT_TRUE(client->quiet());
}

}  // namespace
