// Raw reports to the simulated receiver in normal mode: its collections, its registers with
// their answer layouts and errors, the notification replay, and answer timing.
#include <gtest/gtest.h>

#include "tests/sim/receiver_fixture.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

class ReceiverRegistersTest : public ReceiverFixture {};

// Enumeration yields exactly two receiver collections on vendor page 0xFF00. The first has usage
// 1, report id 0x10 and 7-byte reports; the second has usage 2, report id 0x11 and 20-byte
// reports. Both share one parent.
TEST_F(ReceiverRegistersTest, ShowsTwoVendorCollectionsWithButtonCapsUnderOneParent) {
  start();
  std::vector<platform::hid::CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), 0u);
  ASSERT_EQ(list.size(), 2u);
  struct Expected {
    uint16_t usage;
    uint8_t id;
    uint16_t length;
  } expected[] = {{1, 0x10, 7}, {2, 0x11, 20}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = list[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.attributes.vendorId, platform::usb_ids::kVendorId);
    EXPECT_EQ(c.attributes.productId, platform::usb_ids::kReceiverPid);
    EXPECT_EQ(c.caps.usagePage, 0xFF00);
    EXPECT_EQ(c.caps.usage, expected[i].usage);
    EXPECT_EQ(c.caps.inputReportByteLength, expected[i].length);
    EXPECT_EQ(c.caps.outputReportByteLength, expected[i].length);
    // One input and one output capability; the input one is a button capability.
    ASSERT_EQ(c.caps.inputButtonCaps.size(), 1u);
    EXPECT_TRUE(c.caps.inputValueCaps.empty());
    EXPECT_EQ(c.caps.inputButtonCaps[0].reportId, expected[i].id);
    // The output capability may be a value or a button capability; only their total is fixed at
    // one.
    ASSERT_EQ(c.caps.outputValueCaps.size() + c.caps.outputButtonCaps.size(), 1u);
    EXPECT_EQ(c.caps.outputReportIds(), std::vector<uint8_t>{expected[i].id});
  }
  EXPECT_EQ(list[0].parentId, list[1].parentId);
}

// Each configured value must show up at a fixed byte position. For example, firmware {0x39, 0x01,
// 0x0020} gives 0x39 0x01 for field 1 and the build 0x0020 big-endian as 0x00 0x20 for field 2.
TEST_F(ReceiverRegistersTest, AnswersRegisterReadsWithTheirLayouts) {
  sim::ReceiverSetup setup;
  setup.config.firmware = {0x39, 0x01, 0x0020};
  setup.config.hardwareRevision = 0x0102;
  setup.config.bootloaderMajor = 0x01;
  setup.config.bootloaderMinor = 0x07;
  setup.config.serial = 0xA1B2C3D4;
  setup.config.mouse.serial = 0x11223344;
  setup.config.mouse.slider = 0x05;
  setup.config.otherDevices[3] = sim::WirelessDevice{"Arvex Keypad", 0xA7F3, 12, 3, 1, 0};
  start(setup);
  // A long answer to 0xB5 with parameter 0x40, then a length byte, then the text, zero-padded to
  // 20 bytes; "Arvex Tessaro" gives a length byte of 13.
  auto name = [](const std::string& text) {
    Report r = {0x11, 0xFF, 0x83, 0xB5, 0x40, static_cast<uint8_t>(text.size())};
    r.insert(r.end(), text.begin(), text.end());
    r.resize(20, 0);
    return r;
  };
  // Long reads echo the address, then the value bytes, zero-padded to the 20-byte long report.
  auto longAnswer = [](uint8_t address, std::vector<uint8_t> value) {
    Report r = {0x11, 0xFF, 0x83, address};
    r.insert(r.end(), value.begin(), value.end());
    r.resize(20, 0);
    return r;
  };
  struct Case {
    const char* what;
    Report request;
    Report answer;
  } cases[] = {
      {"flags, all clear at start", getShort(0x00), {0x10, 0xFF, 0x81, 0x00, 0, 0, 0}},
      {"paired devices", getShort(0x02), {0x10, 0xFF, 0x81, 0x02, 0, 2, 0}},
      {"configured slots", getShort(0x03), {0x10, 0xFF, 0x81, 0x03, 0, 0, 0}},
      {"firmware number, release",
       getShort(0xF1, {1, 0, 0}),
       {0x10, 0xFF, 0x81, 0xF1, 1, 0x39, 0x01}},
      {"build", getShort(0xF1, {2, 0, 0}), {0x10, 0xFF, 0x81, 0xF1, 2, 0x00, 0x20}},
      {"hardware revision", getShort(0xF1, {3, 0, 0}), {0x10, 0xFF, 0x81, 0xF1, 3, 0x01, 0x02}},
      {"bootloader version", getShort(0xF1, {4, 0, 0}), {0x10, 0xFF, 0x81, 0xF1, 4, 0x01, 0x07}},
      {"serial", getLong(0xB5, 0x03), longAnswer(0xB5, {0x03, 0xA1, 0xB2, 0xC3, 0xD4})},
      {"mouse's pairing record", getLong(0xB5, 0x30),
       longAnswer(0xB5, {0x30, 0x11, 0x22, 0x33, 0x44, 12, 2, 0xE0, 0xA7, 0x05})},
      {"mouse's name", getLong(0xB5, 0x40), name("Arvex Tessaro")},
      {"slot status", getLong(0xB3), longAnswer(0xB3, {0x03, 0, 0x03, 0, 0, 0})},
      // A short get in a long report (a host whose first collection is the long one) is
      // answered short.
      {"short get sent long",
       [] {
         // The same short read of 0xF1 field 1, widened to 20 bytes with the long report id 0x11;
         // the expected answer is still the 7-byte one.
         Report r = getShort(0xF1, {1, 0, 0});
         r.resize(20, 0);
         r[0] = 0x11;
         return r;
       }(),
       {0x10, 0xFF, 0x81, 0xF1, 1, 0x39, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request), c.answer);
  }
}

// Each accepted set is confirmed with zero value bytes, and the following get returns the stored
// value. The fourth case shows another accepted text clearing 0xF0 back to zeros.
TEST_F(ReceiverRegistersTest, WritesAreReadBackAndEveryHostSeesTheAnswers) {
  start();
  // Opened before any write, so every answer produced by the cases below is queued for it as well.
  RawClient second(*backend, backend->paths(*backend->plugOf(*receiver)));
  struct Case {
    Report set;
    Report get;
    Report value;
  } cases[] = {
      {setShort(0x00, {0, 0x09, 0}), getShort(0x00), {0x10, 0xFF, 0x81, 0x00, 0, 0x09, 0}},
      {setShort(0x03, {0x01, 0, 0}), getShort(0x03), {0x10, 0xFF, 0x81, 0x03, 0x01, 0, 0}},
      {setShort(0xF0, {'L', 'T', 0x01}), getShort(0xF0), {0x10, 0xFF, 0x81, 0xF0, 'L', 'T', 0x01}},
      {setShort(0xF0, {'X', 'I', 'T'}), getShort(0xF0), {0x10, 0xFF, 0x81, 0xF0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The set answer echoes only the address; none of the written bytes come back in it.
    Report setAnswer = {0x10, 0xFF, 0x80, c.set[3], 0, 0, 0};
    EXPECT_EQ(ask(c.set), setAnswer);
    EXPECT_EQ(ask(c.get), c.value);
    // The other host, which sent nothing, got both answers too.
    auto a = second.next(), b = second.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->report, setAnswer);
    EXPECT_EQ(b->report, c.value);
  }
  // Checked on the model itself after all cases, so the 0x00 write survived the later writes to
  // other registers.
  EXPECT_EQ(receiver->shortRegister(0x00), (std::array<uint8_t, 3>{0, 0x09, 0}));
}

// The register cases expect error 1 for an unknown sub-id, 2 for an unknown register or the wrong
// access kind, and 3 for a bad parameter. Requests to a device get 8 for an empty or out-of-range
// slot and 4 while the mouse is unlinked. Slot 2 holds a default-built device.
TEST_F(ReceiverRegistersTest, RefusesWhatItCannotDoWithErrorAnswers) {
  sim::ReceiverSetup setup;
  setup.config.mouseLinked = false;
  setup.config.otherDevices[2] = sim::WirelessDevice{};
  start(setup);
  struct Case {
    const char* what;
    Report request;
    Report answer;
  } cases[] = {
      {"unknown register", getShort(0x42), registerError(0xFF, 0x81, 0x42, 2)},
      {"unknown sub-id", {0x10, 0xFF, 0x05, 0x00, 0, 0, 0}, registerError(0xFF, 0x05, 0x00, 1)},
      {"read-only register", setShort(0xF1, {1, 2, 3}), registerError(0xFF, 0x80, 0xF1, 2)},
      {"long register asked short", getShort(0xB5, {0x03, 0, 0}),
       registerError(0xFF, 0x81, 0xB5, 2)},
      {"no long register is writable",
       {0x10, 0xFF, 0x82, 0xB5, 0, 0, 0},
       registerError(0xFF, 0x82, 0xB5, 2)},
      {"version field", getShort(0xF1, {9, 0, 0}), registerError(0xFF, 0x81, 0xF1, 3)},
      {"name of an empty slot", getLong(0xB5, 0x43), registerError(0xFF, 0x83, 0xB5, 3)},
      {"record beyond the slots", getLong(0xB5, 0x3D), registerError(0xFF, 0x83, 0xB5, 3)},
      {"pairing lock operation", setShort(0xB2, {0x07, 0, 0}), registerError(0xFF, 0x80, 0xB2, 3)},
      {"unpair an empty slot", setShort(0xB2, {0x03, 5, 0}), registerError(0xFF, 0x80, 0xB2, 3)},
      {"replay parameter", setShort(0x02, {0x01, 0, 0}), registerError(0xFF, 0x80, 0x02, 3)},
      {"device mode text", setShort(0xF0, {'A', 'B', 'C'}), registerError(0xFF, 0x80, 0xF0, 3)},
      {"empty slot", feature(4, 0, 1), registerError(4, 0x00, 0x12, 8)},
      {"index beyond the slots", feature(7, 0, 1), registerError(7, 0x00, 0x12, 8)},
      {"device out of range", feature(1, 0, 1), registerError(1, 0x00, 0x12, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request), c.answer);
  }
  // The inert device is announced but answers nothing.
  ASSERT_EQ(client->write(feature(2, 0, 1)), 0u);
  expectNothingBefore(getShort(0x00));
}

// A set of 0x02 with parameter 0x02 produces one connection notification per paired device in slot
// order (keypad at index 1, then mouse at index 2), followed by the set answer.
TEST_F(ReceiverRegistersTest, ReplaysOneConnectionPerPairedDeviceBeforeItsAnswer) {
  sim::ReceiverSetup setup;
  setup.config.mouseIndex = 2;
  setup.config.mouseLinked = false;
  setup.config.otherDevices[1] = sim::WirelessDevice{"Arvex Keypad", 0xA7F3, 12, 3, 7, 0};
  start(setup);
  const Report replay = setShort(0x02, {0x02, 0, 0});
  const Report answer = {0x10, 0xFF, 0x80, 0x02, 0, 0, 0};

  // Without wireless notifications asked for, only the answer.
  EXPECT_EQ(ask(replay), answer);
  expectNothingBefore(getShort(0x00));

  enableNotifications();
  // Written raw rather than through ask, so that every report can be read in arrival order.
  ASSERT_EQ(client->write(replay), 0u);
  std::vector<Report> seen;
  // Exactly three reports are expected: two notifications and then the answer.
  for (int i = 0; i < 3; ++i) {
    auto r = client->next();
    ASSERT_TRUE(r.has_value());
    seen.push_back(r->report);
  }
  // The keypad's product id 0xA7F3 appears little-endian as 0xF3 0xA7.
  EXPECT_EQ(seen[0], Report({0x10, 1, 0x41, 12, 0x03, 0xF3, 0xA7}));
  // The mouse: link lost (bit 6), product id little-endian.
  EXPECT_EQ(seen[1], Report({0x10, 2, 0x41, 12, 0x42, 0xE0, 0xA7}));
  EXPECT_EQ(seen[2], answer);
}

// Answers are aligned to 1 ms frames. The command is written at 0.3 ms; at 1.5 ms nothing has
// arrived, and at 2.0 ms the answer reporting one paired device is there.
TEST_F(ReceiverRegistersTest, AnswersTwoFramesAfterTheCommandByDefault) {
  start(sim::ReceiverSetup{}, /*realTiming=*/true);
  clock.advance(300us);  // mid-frame
  ASSERT_EQ(client->write(getShort(0x02)), 0u);
  // The command is taken at the next frame (1 ms) and answered at the one after it (2 ms):
  // never within a millisecond, as a host watching for copies of other programs' answers
  // expects.
  clock.advance(1200us);
  EXPECT_TRUE(client->quiet());
  clock.advance(500us);
  auto r = client->next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->report, Report({0x10, 0xFF, 0x81, 0x02, 0, 1, 0}));
}

}  // namespace
}  // namespace simtest
