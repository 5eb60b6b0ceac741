// The simulated receiver's knobs: the textual form, and each knob doing what it says,
// set through that form as a command line would.
#include <gtest/gtest.h>

#include "tests/sim/receiver_fixture.h"
#include "tools/firmware/sample_firmware.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;
using sim::BootStep;
using sim::StepFault;

// The text is split at commas. A leading space and an empty item are passed over, and register
// numbers are hex with or without 0x. A knob without a value takes its default: late-answer=check
// hits the first check, and foreign-write waits 2000 ms.
TEST(ReceiverKnobText, SetsTheConfigurationAndTheFaults) {
  sim::ReceiverSetup s;
  std::string error;
  ASSERT_TRUE(sim::parseReceiverKnobs(
      " old-receiver, busy=3,no-paired-mouse,,error=F1:9,error=0xb5:4,silent=2,fast-copy=2,"
      "wrong-answer=write:3,late-answer=check,unplug-at=40:250,mouse-name=Arvex Mouse,"
      "return-delay=200,foreign-write,latency=0",
      s, &error))
      << error;
  EXPECT_EQ(s.config.firmware, sim::kOldReceiverFirmware);
  EXPECT_FALSE(s.config.mousePaired);
  EXPECT_EQ(s.config.mouse.name, "Arvex Mouse");
  EXPECT_EQ(s.config.restartDelay, 200ms);
  EXPECT_EQ(s.faults.busy, 3);
  EXPECT_EQ(s.faults.registerErrors, (std::map<uint8_t, uint8_t>{{0xF1, 9}, {0xB5, 4}}));
  // silent=2 names register 0x02.
  EXPECT_EQ(s.faults.silentRegisters, std::set<uint8_t>{0x02});
  EXPECT_EQ(s.faults.fastAnswers, 2);
  EXPECT_TRUE(s.faults.copyFastAnswers);
  ASSERT_EQ(s.faults.steps.size(), 2u);
  // wrong-answer=write:3 names the step and the nth command; the kind of fault comes from the
  // knob's own name.
  EXPECT_EQ(s.faults.steps[0].step, BootStep::Write);
  EXPECT_EQ(s.faults.steps[0].kind, StepFault::Kind::Wrong);
  EXPECT_EQ(s.faults.steps[0].nth, 3);
  EXPECT_EQ(s.faults.steps[1].step, BootStep::Check);
  EXPECT_EQ(s.faults.steps[1].kind, StepFault::Kind::Late);
  EXPECT_EQ(s.faults.steps[1].nth, 1);
  // unplug-at=40:250 splits into the command that unplugs and the delay before the plug comes
  // back.
  EXPECT_EQ(s.faults.unplugAtCommand, 40);
  EXPECT_EQ(s.faults.replugAfter, 250ms);
  EXPECT_EQ(s.faults.foreignWriteAfter, 2000ms);
  EXPECT_EQ(s.faults.latency, 0us);

  sim::ReceiverSetup f;
  ASSERT_TRUE(sim::parseReceiverKnobs("fast,drop-replay,firmware=39.2.1F", f));
  // fast and drop-replay without a count store -1, and fast without -copy leaves copies off.
  // firmware=39.2.1F reads each field as hex, giving {0x39, 0x02, 0x001F}.
  EXPECT_EQ(f.faults.fastAnswers, -1);
  EXPECT_FALSE(f.faults.copyFastAnswers);
  EXPECT_EQ(f.faults.dropReplays, -1);
  EXPECT_EQ(f.config.firmware, (sim::ReceiverFirmware{0x39, 0x02, 0x001F}));
}

TEST(ReceiverKnobText, RefusesUnknownAndMalformedKnobs) {
  // Each of these fails: a missing or non-numeric value, a value on a knob that takes none, an
  // incomplete firmware, a zero count, an unknown step name, an empty value, a negative latency,
  // or 0x100 for a one-byte register.
  const char* bad[] = {"busy",         "busy=x",        "error=F1",   "error=XYZ:1",
                       "bootloader=1", "firmware=39.2", "fast=0",     "wrong-answer=flash",
                       "no-answer=",   "unplug-at=0",   "latency=-5", "silent=100"};
  for (const char* text : bad) {
    sim::ReceiverSetup s;
    std::string error;
    EXPECT_FALSE(sim::parseReceiverKnobs(text, s, &error)) << text;
    EXPECT_NE(error.find("bad receiver knob"), std::string::npos) << error;
  }
  sim::ReceiverSetup s;
  std::string error;
  // An unknown item gets its own message, quoting it, rather than the bad-knob one.
  EXPECT_FALSE(sim::parseReceiverKnobs("busy=1,fail-mouse=2", s, &error));
  EXPECT_EQ(error, "unknown receiver knob \"fail-mouse=2\"");
  // One knob at a time: another device's knob is left to its owner.
  EXPECT_EQ(sim::applyReceiverKnob("fail-mouse=2", s), sim::KnobResult::Unknown);
  EXPECT_EQ(sim::applyReceiverKnob("ignore-icp", s), sim::KnobResult::Applied);
  EXPECT_TRUE(s.faults.ignoreIcp);
}

class ReceiverKnobsTest : public ReceiverFixture {
 protected:
  // Records a failure when no report comes within RawClient::next's default 2000 ms.
  Report next() {
    auto r = client->next();
    EXPECT_TRUE(r.has_value()) << "nothing came";
    return r ? r->report : Report{};
  }
  Report firmwareReport() {
    Report a = ask(getShort(0xF1, {1, 0, 0})), b = ask(getShort(0xF1, {2, 0, 0}));
    return {a[5], a[6], b[5], b[6]};
  }
  // Sends the mouse's root ping: its answer is the probe that nothing came before.
  void expectNothingBeforeAPing() {
    // The ping echoes its third parameter, 0x77, at byte 6, so any other report read first fails
    // that check.
    Report answer = ask(feature(1, 0, 1, {0, 0, 0x77}));
    EXPECT_EQ(answer[1], 1);
    EXPECT_EQ(answer[6], 0x77) << "another report came first";
  }
  // Unlike the bootloader test's leave(), only the removal is awaited and counted: with
  // come-back-early the arrival can follow at once, and callers check it through expectReplug.
  void leaveBootloader(size_t& seen) {
    EXPECT_EQ(ask(frame(kLeave))[1], kLeave);
    clock.advance(50ms);
    auto events = hotplug->waitFor(seen + 1);  // the arrival may follow at once
    ASSERT_GT(events.size(), seen);
    EXPECT_EQ(events[seen].kind, HotplugKind::Removal);
    ++seen;
  }
};

TEST_F(ReceiverKnobsTest, FirmwareAndPairingKnobs) {
  struct Case {
    const char* knobs;
    Report firmware;
    uint8_t paired;
  } cases[] = {
      {"", {0x39, 0x02, 0x00, 0x21}, 1},
      {"old-receiver", {0x39, 0x01, 0x00, 0x20}, 1},
      {"current-receiver,no-paired-mouse", {0x39, 0x02, 0x00, 0x34}, 0},
      {"firmware=40.3.1234", {0x40, 0x03, 0x12, 0x34}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    // Unplugging the previous receiver leaves only the new one in the backend's list; start() then
    // replaces the mouse, receiver, hot-plug log and client.
    if (receiver) backend->unplug(*backend->plugOf(*receiver));
    start(c.knobs);
    EXPECT_EQ(firmwareReport(), c.firmware);
    // Byte 5 of register 0x02 holds the number of paired devices: 1 by default and 0 with
    // no-paired-mouse.
    EXPECT_EQ(ask(getShort(0x02))[5], c.paired);
  }
}

TEST_F(ReceiverKnobsTest, TheMousesNameAndLink) {
  start("mouse-name=Tessel Mouse,link-loss");
  Report name = ask(getLong(0xB5, 0x40));
  // Byte 5 of the long answer is the name's length, and the name follows from byte 6.
  EXPECT_EQ(std::string(name.begin() + 6, name.begin() + 6 + name[5]), "Tessel Mouse");
  enableNotifications();
  // After the set of register 0x02, a 0x41 report from device 1 comes first and the set's own
  // answer follows. A mouse request then comes back as register error 4, echoing feature index 0
  // and byte 0x12 (function 1, software id 2).
  ASSERT_EQ(client->write(setShort(0x02, {0x02, 0, 0})), 0u);
  EXPECT_EQ(next(), Report({0x10, 1, 0x41, 12, 0x42, 0xE0, 0xA7}));
  EXPECT_EQ(next()[3], 0x02);
  EXPECT_EQ(ask(feature(1, 0, 1)), registerError(1, 0x00, 0x12, 4));
}

TEST_F(ReceiverKnobsTest, FastAnswersComeWithinAMillisecondWithOrWithoutACopy) {
  start("fast=1");
  ASSERT_EQ(client->write(getShort(0x02)), 0u);
  // A fast answer comes at 500 µs even though start() zeroed the latency. fast=1 makes only the
  // first answer fast.
  clock.advance(499us);
  EXPECT_TRUE(client->quiet());
  clock.advance(1us);
  EXPECT_EQ(next()[3], 0x02);
  EXPECT_EQ(ask(getShort(0x00))[3], 0x00);  // only the first was fast

  backend->unplug(*backend->plugOf(*receiver));
  start("fast-copy");
  ASSERT_EQ(client->write(getShort(0x02)), 0u);
  // fast-copy sends the fast answer at 500 µs and the same report again 100 ms later.
  clock.advance(500us);
  Report first = next();
  clock.advance(99ms);
  EXPECT_TRUE(client->quiet());
  clock.advance(1ms);
  EXPECT_EQ(next(), first);
}

TEST_F(ReceiverKnobsTest, SilentBusyAndErrorRegisters) {
  start("silent=F1,busy=2,error=B5:9");
  // busy=2 answers the first two requests with error 7 on their own register before a normal
  // answer. error=B5:9 answers both B5 requests with error 9, and silent=F1 leaves F1 unanswered
  // even after 10 s.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(getShort(0x00)), registerError(0xFF, 0x81, 0x00, 7));
  EXPECT_EQ(ask(getShort(0x00))[2], 0x81);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(getLong(0xB5, 3)), registerError(0xFF, 0x83, 0xB5, 9));
  ASSERT_EQ(client->write(getShort(0xF1, {1, 0, 0})), 0u);
  clock.advance(10s);
  expectNothingBefore(getShort(0x00));

  backend->unplug(*backend->plugOf(*receiver));
  // silent with no register leaves the register 0x00 request unanswered too, while the mouse's
  // ping still gets its answer.
  start("silent");
  ASSERT_EQ(client->write(getShort(0x00)), 0u);
  clock.advance(10s);
  expectNothingBeforeAPing();
}

TEST_F(ReceiverKnobsTest, LateDeviceAnswersLeaveWithTheNextRequest) {
  start("late-answers");
  ASSERT_EQ(client->write(feature(1, 0, 1, {0, 0, 0x11})), 0u);
  // late-answers holds each ping's answer back. The register answer comes with nothing before it;
  // the 0x11 answer shows up only after the 0x22 ping is written, and the 0x22 answer only after
  // the 0x33 ping.
  expectNothingBefore(getShort(0x00));
  ASSERT_EQ(client->write(feature(1, 0, 1, {0, 0, 0x22})), 0u);
  EXPECT_EQ(next()[6], 0x11);
  ASSERT_EQ(client->write(feature(1, 0, 1, {0, 0, 0x33})), 0u);
  EXPECT_EQ(next()[6], 0x22);
}

TEST_F(ReceiverKnobsTest, DroppedReplays) {
  start("drop-replay=1");
  enableNotifications();
  const Report answer = {0x10, 0xFF, 0x80, 0x02, 0, 0, 0};
  // The first set is answered directly; for the repeat, a 0x41 report is read first and the answer
  // follows it.
  EXPECT_EQ(ask(setShort(0x02, {0x02, 0, 0})), answer);
  EXPECT_EQ(ask(setShort(0x02, {0x02, 0, 0}))[2], 0x41);
  EXPECT_EQ(next(), answer);
}

TEST_F(ReceiverKnobsTest, AForeignWriteToTheFlagsIsSeenByEveryHost) {
  start("foreign-write=100");
  enableNotifications();
  // foreign-write=100 fires at 100 ms. At 99 ms nothing precedes the 0x03 answer; at 100 ms a set
  // answer for register 0x00 arrives, and the register reads back all zeros.
  clock.advance(99ms);
  expectNothingBefore(getShort(0x03));
  clock.advance(1ms);
  EXPECT_EQ(next(), Report({0x10, 0xFF, 0x80, 0x00, 0, 0, 0}));
  EXPECT_EQ(receiver->shortRegister(0x00), (std::array<uint8_t, 3>{}));
  // A call does the same at any time.
  receiver->foreignWrite(0x00, {0, 0x08, 0});
  EXPECT_EQ(next(), Report({0x10, 0xFF, 0x80, 0x00, 0, 0, 0}));
  // After foreignWrite, the host reads the written value back.
  EXPECT_EQ(ask(getShort(0x00)), Report({0x10, 0xFF, 0x81, 0x00, 0, 0x08, 0}));
}

TEST_F(ReceiverKnobsTest, AFixedLatency) {
  // realTiming keeps the given latency, so the answer arrives at exactly 2500 µs.
  start("latency=2500", /*realTiming=*/true);
  ASSERT_EQ(client->write(getShort(0x00)), 0u);
  clock.advance(2499us);
  EXPECT_TRUE(client->quiet());
  clock.advance(1us);
  EXPECT_TRUE(client->next().has_value());
}

TEST_F(ReceiverKnobsTest, IcpIgnored) {
  start("ignore-icp");
  // ignore-icp still answers the ICP set as an accepted one, yet no hot-plug event comes in 60 s
  // of virtual time.
  EXPECT_EQ(ask(setShort(0xF0, {'I', 'C', 'P'})), Report({0x10, 0xFF, 0x80, 0xF0, 0, 0, 0}));
  clock.advance(60s);
  backend->waitHotplugIdle();
  EXPECT_TRUE(hotplug->waitFor(1, 0ms).empty());
  EXPECT_FALSE(receiver->inBootloader());
}

TEST_F(ReceiverKnobsTest, BootloaderArrivalDelay) {
  start("bootloader-delay=3000");
  ask(setShort(0xF0, {'I', 'C', 'P'}));
  // The removals come 50 ms after ICP and the arrival 3000 ms after them: absent at 3049 ms,
  // present at 3050 ms.
  clock.advance(50ms + 2999ms);
  ASSERT_EQ(hotplug->waitFor(2).size(), 2u);
  backend->waitHotplugIdle();
  EXPECT_EQ(hotplug->waitFor(3, 0ms).size(), 2u);
  clock.advance(1ms);
  EXPECT_EQ(hotplug->waitFor(3).size(), 3u);
}

TEST_F(ReceiverKnobsTest, ABadWindow) {
  start("bootloader,bad-window");
  Report window = ask(frame(kWindow));
  // bad-window reports 0xF000 to 0xFFEF rather than 0x0800 to 0x7FEF.
  EXPECT_EQ(Report(window.begin() + 5, window.begin() + 11),
            Report({0xF0, 0x00, 0xFF, 0xEF, 0x02, 0x00}));
  // No line of the sample image lies in it.
  EXPECT_TRUE(hexLines(sample_firmware::makeReceiverHex(), 0xF000, 0xFFEF).empty());
}

TEST_F(ReceiverKnobsTest, BareAnswersEchoCommandAddressAndSizeWithoutTheData) {
  start("bootloader,bare-answers");
  // The buffer clear's answer is then the very bytes of an erase command.
  EXPECT_EQ(ask(clearBuffer()), erase());
  const Report write = ask(frame(kWrite, 0x20, std::vector<uint8_t>(16, 0x5A)));
  EXPECT_EQ(Report(write.begin() + 1, write.begin() + 5), Report({kWrite, 0x00, 0x20, 16}));
  // All 28 data bytes come back zero, while the command, offset 0x0020 and size 16 are kept.
  EXPECT_EQ(std::count(write.begin() + 5, write.end(), 0), 28);
  // The window still tells the window.
  const Report window = ask(frame(kWindow));
  EXPECT_EQ(Report(window.begin() + 5, window.begin() + 11),
            Report({0x08, 0x00, 0x7F, 0xEF, 0x02, 0x00}));
}

TEST_F(ReceiverKnobsTest, WrongLateOrMissingAnswersAtEachBootloaderStep) {
  sim::ReceiverSetup setup;
  setup.config.startInBootloader = true;
  setup.config.eraseTime = setup.config.checkTime = 0ms;
  start(setup);
  struct Step {
    const char* name;
    Report command;
  } steps[] = {
      {"window", frame(kWindow)},     {"erase", erase()},
      {"clear", clearBuffer()},       {"write", frame(kWrite, 0, std::vector<uint8_t>(16, 0x5A))},
      {"program", programAt(0x0800)}, {"check", check()},
      {"identity", frame(0x50)},
  };
  // Each step meets each fault kind in turn on the same running bootloader. Every pass sets fresh
  // faults parsed from one knob, with latency zeroed.
  for (const Step& step : steps) {
    for (const char* kind : {"wrong-answer", "late-answer", "no-answer"}) {
      const std::string knob = std::string(kind) + "=" + step.name;
      SCOPED_TRACE(knob);
      sim::ReceiverSetup s;
      ASSERT_TRUE(sim::parseReceiverKnobs(knob, s));
      s.faults.latency = 0us;
      receiver->setFaults(s.faults);
      ASSERT_EQ(client->writeRaw(step.command), 0u);
      if (knob.starts_with("wrong")) {
        // A wrong answer comes at once with kBootErrFailed, so no time-out is waited for.
        EXPECT_EQ(next()[1], SimulatedReceiver::kBootErrFailed);
        continue;
      }
      const auto timeout = sim::bootStepTimeout(s.faults.steps[0].step);
      clock.advance(timeout);
      // Nothing before the host's time-out; the bootloader meanwhile answers others.
      EXPECT_EQ(ask(frame(0xA0))[1], 0xA0);
      // 100 ms more releases a late answer. With no-answer nothing is held, so the next identity
      // request is answered directly.
      clock.advance(100ms);
      if (knob.starts_with("late")) {
        EXPECT_NE(next()[1], 0xA0);  // the late answer itself
      } else {
        EXPECT_EQ(ask(frame(0xA0))[1], 0xA0);
      }
    }
  }
  // A wrong answer means the command was not carried out.
  sim::ReceiverSetup s;
  // wrong-answer=write:2 fails only the second write. After erase and program at 0x0800, the first
  // 16 bytes of flash() hold the first write's zeros and the next 16 stay at 0xFF.
  ASSERT_TRUE(sim::parseReceiverKnobs("latency=0,wrong-answer=write:2", s));
  receiver->setFaults(s.faults);
  EXPECT_EQ(ask(clearBuffer())[1], kFlash);
  EXPECT_EQ(ask(frame(kWrite, 0, std::vector<uint8_t>(16, 0x00)))[1], kWrite);
  EXPECT_EQ(ask(frame(kWrite, 16, std::vector<uint8_t>(16, 0x00)))[1],
            SimulatedReceiver::kBootErrFailed);
  EXPECT_EQ(ask(erase())[1], kFlash);
  EXPECT_EQ(ask(programAt(0x0800))[1], kFlash);
  auto flash = receiver->flash();
  EXPECT_EQ(std::count(flash.begin(), flash.begin() + 16, 0x00), 16);
  EXPECT_EQ(std::count(flash.begin() + 16, flash.begin() + 32, 0xFF), 16);
}

TEST_F(ReceiverKnobsTest, StayInTheBootloaderAfterAValidUpdate) {
  sim::ReceiverSetup setup;
  ASSERT_TRUE(sim::parseReceiverKnobs("bootloader,stay-in-bootloader", setup));
  setup.config.eraseTime = setup.config.checkTime = 0ms;
  start(setup);
  ask(erase());
  auto flash = sample_firmware::makeReceiverFlash();
  // The image goes in 128-byte pages. Each page clears the buffer, fills offsets 0 to 112 with
  // 16-byte writes and programs at 0x0800 plus the page offset; the second page, for example, goes
  // to 0x0880.
  for (size_t at = 0; at < flash.size(); at += 128) {
    ask(clearBuffer());
    for (size_t i = 0; i < 128 && at + i < flash.size(); i += 16) {
      ask(frame(kWrite, static_cast<uint16_t>(i),
                {flash.begin() + at + i, flash.begin() + at + i + 16}));
    }
    ask(programAt(static_cast<uint16_t>(0x0800 + at)));
  }
  EXPECT_EQ(ask(check())[1], kFlash);
  size_t seen = 0;
  leaveBootloader(seen);
  // After a passing check, stay-in-bootloader keeps it in the bootloader, and the arrival after
  // 1000 ms is the bootloader again. Yet application() names the image just written.
  EXPECT_TRUE(receiver->inBootloader());
  clock.advance(1000ms);
  expectReplug(seen, 0, 1);
  EXPECT_EQ(productId(), platform::usb_ids::kReceiverBootloaderPid);
  EXPECT_EQ(receiver->application(), sim::kCurrentReceiverFirmware);
}

TEST_F(ReceiverKnobsTest, ComingBackEarlyOrLate) {
  struct Case {
    const char* knobs;
    std::chrono::milliseconds after;
  } cases[] = {{"bootloader,come-back-early", 0ms},
               {"bootloader,come-back-late", 6000ms},
               {"bootloader,return-delay=2500", 2500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    if (receiver) backend->unplug(*backend->plugOf(*receiver));
    start(c.knobs);
    size_t seen = 0;
    leaveBootloader(seen);
    // For a positive delay the arrival is checked absent 1 ms before it. With come-back-early it
    // may already be in the log when expectReplug waits.
    if (c.after > 0ms) {
      clock.advance(c.after - 1ms);
      backend->waitHotplugIdle();
      EXPECT_EQ(hotplug->waitFor(seen + 1, 0ms).size(), seen) << "came back before its time";
      clock.advance(1ms);
    }
    expectReplug(seen, 0, 1);
  }
}

TEST_F(ReceiverKnobsTest, UnpluggedMidCommandAndPluggedInAgain) {
  start("unplug-at=2:300");
  // unplug-at=2:300 answers the first command, but the second unplugs the receiver before any
  // answer. The reader's first result is therefore the disconnection error; both collections are
  // removed and come back after 300 ms.
  EXPECT_EQ(ask(getShort(0x00))[2], 0x81);
  ASSERT_EQ(client->write(getShort(0x02)), 0u);
  auto gone = client->next();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->error, platform::hid::kErrorDeviceNotConnected);  // no answer came first
  size_t seen = 0;
  ASSERT_EQ(hotplug->waitFor(2).size(), 2u);
  seen = 2;
  clock.advance(299ms);
  backend->waitHotplugIdle();
  EXPECT_EQ(hotplug->waitFor(3, 0ms).size(), 2u);
  clock.advance(1ms);
  expectReplug(seen, 0, 2);
  EXPECT_EQ(ask(getShort(0x02))[2], 0x81);
}

}  // namespace
}  // namespace simtest
