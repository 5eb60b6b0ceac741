// The simulated receiver's bootloader through raw frames: the switch into it, a whole
// update with the sample HEX image, interrupted and broken updates, and its errors.
#include <gtest/gtest.h>

#include "tests/sim/receiver_fixture.h"
#include "tools/firmware/sample_firmware.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

// Drives the bootloader with 33-byte frames, which ask() writes unchanged to the collection of
// that output length. `seen` counts the hot-plug events already checked, so each wait asks for
// seen plus the new ones.
class ReceiverBootloaderTest : public ReceiverFixture {
 protected:
  // Starts with the given knobs; erase and check take no time unless `keepWorkTimes`.
  void startWith(std::string_view knobs = "", bool keepWorkTimes = false) {
    sim::ReceiverSetup setup;
    std::string error;
    ASSERT_TRUE(sim::parseReceiverKnobs(knobs, setup, &error)) << error;
    // With both times at zero, the erase and check answers need no clock advance.
    // EraseAndCheckTakeTheirTime keeps them and shows 200 ms and 20 ms.
    if (!keepWorkTimes) setup.config.eraseTime = setup.config.checkTime = 0ms;
    start(setup);
  }

  // "ICP", then the removal of the two normal collections and the bootloader's arrival.
  void enterBootloader() {
    EXPECT_EQ(ask(setShort(0xF0, {'I', 'C', 'P'})), Report({0x10, 0xFF, 0x80, 0xF0, 0, 0, 0}));
    // The removals come 50 ms after the command and the arrival 500 ms after that, so 550 ms
    // covers both. IcpRestartsItIntoItsBootloaderWithinItsTimes checks each edge to the
    // millisecond.
    clock.advance(550ms);
    expectReplug(seen, 2, 1);
    ASSERT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
  }

  // 0x70, then the removal and the arrival in whichever mode the receiver chose.
  void leave() {
    Report answer = ask(frame(kLeave));
    EXPECT_EQ(answer[1], kLeave);
    clock.advance(50ms);
    // Only the removal is awaited here; the arrival waits for the second clock advance below.
    auto events = hotplug->waitFor(seen + 1);
    ASSERT_GT(events.size(), seen);
    EXPECT_EQ(events[seen].kind, HotplugKind::Removal);
    seen += 1;
    // Unplugged now; the mode of its next start is decided.
    const size_t collections = receiver->inBootloader() ? 1 : 2;
    // The clock moves 1000 ms on so that the receiver is back before expectReplug waits for its
    // arrivals and reconnects.
    clock.advance(1000ms);
    expectReplug(seen, 0, collections);
  }

  // What the engine does with an image: the window, the lines inside it in groups of
  // eight through the RAM buffer, the check. Returns the check's answer byte.
  uint8_t program(const std::string& hex, bool eraseFirst = true) {
    Report window = ask(frame(kWindow));
    EXPECT_EQ(window[1], kWindow);
    // Bytes 5 to 8 hold the window's first and last address, high byte first: 0x08, 0x00, 0x7F,
    // 0xEF give start 0x0800 and end 0x7FEF.
    const uint16_t start = static_cast<uint16_t>(window[5] << 8 | window[6]);
    const uint16_t end = static_cast<uint16_t>(window[7] << 8 | window[8]);
    if (eraseFirst) {
      EXPECT_EQ(ask(erase())[1], kFlash);
    }
    auto lines = hexLines(hex, start, end);
    // Each line is written at its place in the group times 16, so offsets run 0 to 112 after every
    // clear. The group is then programmed at its first line's address; the ninth line, for
    // example, starts a new group at offset 0.
    for (size_t group = 0; group < lines.size(); group += 8) {
      EXPECT_EQ(ask(clearBuffer())[1], kFlash);
      for (size_t i = group; i < std::min(group + 8, lines.size()); ++i) {
        Report r = ask(frame(kWrite, static_cast<uint16_t>((i - group) * 16), lines[i].data));
        EXPECT_EQ(r[1], kWrite) << "line " << i;
      }
      EXPECT_EQ(ask(programAt(lines[group].address))[1], kFlash) << "group at line " << group;
    }
    // Kept so that a test can compare it with the number of image lines inside the window.
    linesProgrammed = lines.size();
    // The check answers kFlash when it accepts the programmed flash and kBootErrCheck otherwise,
    // as the tests below expect.
    return ask(check())[1];
  }

  Report firmwareReport() {
    // Register 0xF1 gives two firmware bytes at 5 and 6 for each parameter, first pair for 1 and
    // second for 2. The default receiver reads {0x39, 0x02, 0x00, 0x21}.
    Report a = ask(getShort(0xF1, {1, 0, 0})), b = ask(getShort(0xF1, {2, 0, 0}));
    return {a[5], a[6], b[5], b[6]};
  }

  size_t seen = 0;
  size_t linesProgrammed = 0;
  const std::string currentHex = sample_firmware::makeReceiverHex();
};

TEST_F(ReceiverBootloaderTest, IcpRestartsItIntoItsBootloaderWithinItsTimes) {
  startWith();
  ASSERT_EQ(ask(setShort(0xF0, {'I', 'C', 'P'}))[2], 0x80);
  // waitHotplugIdle lets any pending delivery finish, so an empty log at 49 ms means no removal
  // has happened yet rather than one still on its way.
  clock.advance(49ms);
  backend->waitHotplugIdle();
  EXPECT_TRUE(hotplug->waitFor(1, 0ms).empty()) << "left before its time";
  clock.advance(1ms);
  ASSERT_EQ(hotplug->waitFor(2).size(), 2u);
  clock.advance(499ms);
  backend->waitHotplugIdle();
  EXPECT_EQ(hotplug->waitFor(3, 0ms).size(), 2u) << "came back before its time";
  clock.advance(1ms);
  // The two removals were counted here by hand, so expectReplug waits only for the single arrival.
  seen = 2;
  expectReplug(seen, 0, 1);

  std::vector<platform::hid::CollectionInfo> list;
  ASSERT_EQ(backend->enumerate(list), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attributes.productId, platform::usb_ids::kReceiverBootloaderPid);
  // The bootloader's single collection is on vendor page 0xFFB0 with 33-byte reports both ways and
  // report id 0 only. That is the size ask() sends raw.
  EXPECT_EQ(list[0].caps.usagePage, 0xFFB0);
  EXPECT_EQ(list[0].caps.usage, 1);
  EXPECT_EQ(list[0].caps.inputReportByteLength, 33);
  EXPECT_EQ(list[0].caps.outputReportByteLength, 33);
  EXPECT_EQ(list[0].caps.outputReportIds(), std::vector<uint8_t>{0});
  EXPECT_TRUE(receiver->inBootloader());
}

TEST_F(ReceiverBootloaderTest, AWholeUpdateMakesItReportTheNewVersion) {
  startWith("old-receiver");
  EXPECT_EQ(firmwareReport(), Report({0x39, 0x01, 0x00, 0x20}));
  enterBootloader();
  Report window = ask(frame(kWindow));
  EXPECT_EQ(Report(window.begin() + 1, window.begin() + 11),
            Report({kWindow, 0, 0, 6, 0x08, 0x00, 0x7F, 0xEF, 0x02, 0x00}));
  EXPECT_EQ(program(currentHex), kFlash);
  // 1919 is the number of sample-image data lines that lie between 0x0800 and 0x7FEF.
  EXPECT_EQ(linesProgrammed, 1919u);
  leave();

  ASSERT_EQ(productId(), platform::usb_ids::kReceiverPid);
  EXPECT_EQ(firmwareReport(), Report({0x39, 0x02, 0x00, 0x34}));
  EXPECT_EQ(receiver->flash(), sample_firmware::makeReceiverFlash());
  // The pairing survives the update; the volatile flags start over.
  EXPECT_EQ(receiver->mouseIndex(), 1);
  EXPECT_EQ(ask(getShort(0x00)), Report({0x10, 0xFF, 0x81, 0x00, 0, 0, 0}));
}

TEST_F(ReceiverBootloaderTest, AnOlderImageIsTakenToo) {
  startWith("current-receiver");
  enterBootloader();
  sample_firmware::ReceiverImageOptions older;
  // Version 39.01.0020 is older than the running one, yet the bootloader takes it and the receiver
  // reports it after leaving.
  older.version = {0x39, 0x01, 0x0020};
  EXPECT_EQ(program(sample_firmware::makeReceiverHex(older)), kFlash);
  leave();
  EXPECT_EQ(firmwareReport(), Report({0x39, 0x01, 0x00, 0x20}));
}

TEST_F(ReceiverBootloaderTest, AnInterruptedUpdateLeavesItInItsBootloaderUntilOneCompletes) {
  startWith();
  enterBootloader();
  // Erased and half programmed, then told to start the application without a check.
  ask(frame(kWindow));
  ASSERT_EQ(ask(erase())[1], kFlash);
  ASSERT_EQ(ask(clearBuffer())[1], kFlash);
  // After an erase, one clear and one program of the first page, the flash holds no whole image.
  // application() is then empty and leaving comes back in the bootloader.
  ASSERT_EQ(ask(programAt(0x0800))[1], kFlash);
  leave();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
  EXPECT_FALSE(receiver->application().has_value());

  // A check of what is there fails; the receiver still stays.
  EXPECT_EQ(ask(check())[1], SimulatedReceiver::kBootErrCheck);
  leave();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);

  // Pulled out and plugged in again: it starts in its bootloader.
  backend->unplug(*backend->plugOf(*receiver));
  backend->plug(receiver);
  seen += 2;
  backend->waitHotplugIdle();
  connect();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);

  EXPECT_EQ(program(currentHex), kFlash);
  leave();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverPid);
}

TEST_F(ReceiverBootloaderTest, LeavingWithAnUntouchedFlashStartsTheOldApplication) {
  startWith();
  enterBootloader();
  ask(frame(kWindow));
  leave();
  ASSERT_EQ(productId(), platform::usb_ids::kReceiverPid);
  EXPECT_EQ(firmwareReport(), Report({0x39, 0x02, 0x00, 0x21}));
}

TEST_F(ReceiverBootloaderTest, ProgrammingOverUnerasedFlashFailsTheCheck) {
  startWith();
  enterBootloader();
  EXPECT_EQ(program(currentHex, /*eraseFirst=*/false), SimulatedReceiver::kBootErrCheck);
  leave();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
}

TEST_F(ReceiverBootloaderTest, EraseAndCheckTakeTheirTime) {
  startWith("", /*keepWorkTimes=*/true);
  enterBootloader();
  // writeRaw does not wait for an answer, so the window command queues behind the erase and
  // neither answer appears before the erase's 200 ms.
  ASSERT_EQ(client->writeRaw(erase()), 0u);
  ASSERT_EQ(client->writeRaw(frame(kWindow)), 0u);
  clock.advance(199ms);
  EXPECT_TRUE(client->quiet());
  clock.advance(1ms);
  auto first = client->next(), second = client->next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->report[1], kFlash);  // answers keep the order of the commands
  EXPECT_EQ(second->report[1], kWindow);
  ASSERT_EQ(client->writeRaw(check()), 0u);
  // The check takes 20 ms: nothing at 19 ms, an answer at 20 ms.
  clock.advance(19ms);
  EXPECT_TRUE(client->quiet());
  clock.advance(1ms);
  EXPECT_TRUE(client->next().has_value());
}

TEST_F(ReceiverBootloaderTest, RefusesBadFramesWithErrorCodes) {
  startWith();
  enterBootloader();
  // Worked bounds: a 16-byte write at offset 120 ends at 136, past the buffer; 0x07F0 and 0x7FF0
  // lie outside 0x0800 to 0x7FEF; 0x0808 lies inside but 8 bytes into a 16-byte line; a size byte
  // of 29 exceeds the 28 data bytes a frame carries.
  struct Case {
    const char* what;
    Report request;
    uint8_t answer;
  } cases[] = {
      {"unknown command", frame(0x33), SimulatedReceiver::kBootErrCommand},
      {"unknown flash operation", frame(kFlash, 0, {0x09}), SimulatedReceiver::kBootErrSubcommand},
      {"flash operation of two bytes", frame(kFlash, 0, {0x00, 0x00}),
       SimulatedReceiver::kBootErrSize},
      {"write past the buffer", frame(kWrite, 120, std::vector<uint8_t>(16, 1)),
       SimulatedReceiver::kBootErrAddress},
      {"empty write", frame(kWrite, 0, {}), SimulatedReceiver::kBootErrSize},
      {"write longer than a frame", frame(kWrite, 0, {1}, 29), SimulatedReceiver::kBootErrSize},
      {"program below the window", programAt(0x07F0), SimulatedReceiver::kBootErrAddress},
      {"program past the window", programAt(0x7FF0), SimulatedReceiver::kBootErrAddress},
      {"program off a line", programAt(0x0808), SimulatedReceiver::kBootErrAddress},
  };
  // Each refusal puts its error code in byte 1 and echoes bytes 2 onward of the request unchanged:
  // address, size and data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r = ask(c.request);
    EXPECT_EQ(r[1], c.answer);
    EXPECT_EQ(Report(r.begin() + 2, r.end()), Report(c.request.begin() + 2, c.request.end()));
  }
}

TEST_F(ReceiverBootloaderTest, StartedInItsBootloaderItStaysThereAndTellsItsIdentity) {
  startWith("bootloader");
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
  // Both identity commands answer with the text's length, 14, in byte 4 and the text in bytes 5 to
  // 18.
  for (uint8_t command : {0x50, 0xA0}) {
    Report r = ask(frame(command));
    EXPECT_EQ(r[1], command);
    EXPECT_EQ(r[4], 14);
    EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 19), "RQR39.00_B0000");
  }
  // Leaving without an update brings it back in its bootloader.
  leave();
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
  EXPECT_EQ(program(currentHex), kFlash);
  // Read right after the check and before leaving, the identity already names the version of the
  // programmed image.
  Report identity = ask(frame(0x50));
  EXPECT_EQ(std::string(identity.begin() + 5, identity.begin() + 19), "RQR39.02_B0034");
}

}  // namespace
}  // namespace simtest
