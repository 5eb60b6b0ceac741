// Whole raw sessions with the simulated mouse: entering its bootloader, streaming both
// sample containers, restarting into the new firmware, and the ways this can go wrong.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/usb_ids.h"
#include "sim/mouse/simulated_mouse.h"
#include "tests/sim/raw_client.h"
#include "tools/firmware/sample_firmware.h"

namespace {

using platform::hid::HotplugEvent;
using sim::SimulatedMouse;
using simtest::Report;
using namespace std::chrono_literals;

constexpr uint8_t kSwid = 0x03;
constexpr uint8_t kInfo = 2, kDfuCtl = 5, kDfu = 3;

Report cmd(uint8_t index, uint8_t fn, std::vector<uint8_t> params = {}) {
  Report r(std::max<size_t>(7, 4 + params.size()), 0);
  r[0] = 0x10;
  r[1] = 0xFF;
  r[2] = index;
  r[3] = static_cast<uint8_t>(fn << 4 | kSwid);
  std::copy(params.begin(), params.end(), r.begin() + 4);
  if (r.size() > 7) r[0] = 0x11;
  return r;
}

class MouseSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::MouseConfig config;
    config.leaveDelay = 20ms;
    config.reappearDelay = 20ms;
    mouse = std::make_shared<SimulatedMouse>(config);
    sim::MouseFaults fast;
    fast.latency = 0us;
    mouse->setFaults(fast);
    backend->plug(mouse);
    backend->waitHotplugIdle();
    hotplug = std::make_unique<simtest::HotplugLog>(*backend);  // sees what follows only
    connect();
  }

  void connect() {
    client.reset();
    auto plug = backend->plugOf(*mouse);
    ASSERT_TRUE(plug.has_value());
    client = std::make_unique<simtest::RawClient>(*backend, backend->paths(*plug));
  }

  uint16_t pid() {
    std::vector<platform::hid::CollectionInfo> list;
    backend->enumerate(list);
    return list.empty() ? 0 : list[0].attributes.productId;
  }

  // Waits for the mouse to leave and come back: two removals, then two arrivals.
  void expectReEnumeration(size_t alreadySeen) {
    auto events = hotplug->waitFor(alreadySeen + 4);
    ASSERT_EQ(events.size(), alreadySeen + 4);
    EXPECT_EQ(events[alreadySeen].kind, HotplugEvent::Kind::Removal);
    EXPECT_EQ(events[alreadySeen + 1].kind, HotplugEvent::Kind::Removal);
    EXPECT_EQ(events[alreadySeen + 2].kind, HotplugEvent::Kind::Arrival);
    EXPECT_EQ(events[alreadySeen + 3].kind, HotplugEvent::Kind::Arrival);
    connect();
  }

  uint8_t lastStatus = 0;
  uint16_t lastBlock = 0;

  // Streams a container block by block as the update driver does; returns the status of
  // the last block (2 when the container was taken).
  uint8_t stream(const std::vector<uint8_t>& container) {
    Report start(container.begin(), container.begin() + 16);
    Report answer = client->exchange(cmd(kDfu, 4, start));
    EXPECT_EQ(answer[8], 3);  // wait: a notification follows
    auto ready = client->next();
    EXPECT_TRUE(ready.has_value());
    if (!ready) return 0;
    EXPECT_EQ(ready->report[3], 0x00);  // software id 0
    EXPECT_EQ(ready->report[8], 1);
    for (size_t n = 1; n * 16 < container.size(); ++n) {
      Report block(container.begin() + n * 16, container.begin() + (n + 1) * 16);
      if (client->write(cmd(kDfu, static_cast<uint8_t>(n % 4), block)) != 0) return 0;
      auto next = client->next();
      if (!next || next->report.size() < 9) return 0;
      answer = next->report;
      lastBlock = static_cast<uint16_t>(answer[6] << 8 | answer[7]);
      lastStatus = answer[8];
      EXPECT_EQ(lastBlock, n);
      if (lastStatus != 1) return lastStatus;
    }
    return lastStatus;
  }

  Report entity(uint8_t e) {
    Report a = client->exchange(cmd(kInfo, 1, {e}));
    return Report(a.begin() + 4, a.begin() + 13);
  }

  void enterBootloader() {
    Report ans = client->exchange(cmd(kDfuCtl, 1, {1, 0, 0, 0, 'D', 'F', 'U'}));
    EXPECT_EQ(ans[2], kDfuCtl);
    expectReEnumeration(0);
    EXPECT_EQ(pid(), platform::usb_ids::kMouseBootloaderPid);
  }

  std::shared_ptr<sim::SimulatedHidBackend> backend = sim::SimulatedHidBackend::create();
  std::unique_ptr<simtest::HotplugLog> hotplug;
  std::shared_ptr<SimulatedMouse> mouse;
  std::unique_ptr<simtest::RawClient> client;
};

TEST_F(MouseSessionTest, UpdatesBothContainersAndComesBackWithTheNewFirmware) {
  EXPECT_EQ(pid(), platform::usb_ids::kMousePid);
  auto profilesBefore = mouse->profileMemory();
  auto started = std::chrono::steady_clock::now();
  enterBootloader();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  auto main = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
  auto second = sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions());
  EXPECT_EQ(stream(main), 2);
  EXPECT_EQ(lastBlock, main.size() / 16 - 1);
  // A repeat of the last block is answered again and not stored twice.
  Report last(main.end() - 16, main.end());
  Report again = client->exchange(cmd(kDfu, static_cast<uint8_t>(lastBlock % 4), last));
  EXPECT_EQ(again[8], 2);
  EXPECT_EQ(stream(second), 2);
  EXPECT_TRUE(client->quiet());  // every status was reported exactly once
  // The running firmware does not change before the restart.
  EXPECT_EQ(entity(0), (Report{0, 'M', 'P', 'M', 0x03, 0x02, 0x00, 0x19, 0}));

  client->exchange(cmd(kDfu, 5, {0}));
  expectReEnumeration(4);
  EXPECT_EQ(pid(), platform::usb_ids::kMousePid);
  EXPECT_EQ(entity(0), (Report{0, 'M', 'P', 'M', 0x03, 0x03, 0x00, 0x21, 1}));
  EXPECT_EQ(entity(2), (Report{6, 'R', 'Q', 'I', 0x03, 0x03, 0x00, 0x21, 0}));
  // The update left factory settings, so that a restore is visible.
  EXPECT_NE(mouse->profileMemory(), profilesBefore);
  for (const auto& led : mouse->leds()) EXPECT_EQ(led.nvConfig, 0x01);
}

TEST_F(MouseSessionTest, AFlippedByteEndsInAnErrorAndTheOldFirmwareStays) {
  enterBootloader();
  auto main = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
  main[16 * 100 + 5] ^= 0x01;
  EXPECT_EQ(stream(main), SimulatedMouse::kDfuErrorStatus);
  EXPECT_EQ(lastBlock, main.size() / 16 - 1);
  // Restarting without a valid image leaves the mouse in its bootloader, still holding
  // the old firmware.
  client->exchange(cmd(kDfu, 5, {0}));
  expectReEnumeration(4);
  EXPECT_EQ(pid(), platform::usb_ids::kMouseBootloaderPid);
  EXPECT_EQ(entity(0), (Report{0, 'M', 'P', 'M', 0x03, 0x02, 0x00, 0x19, 0}));
}

TEST_F(MouseSessionTest, BlocksOutOfOrderAndRefusedBlocksAreErrors) {
  enterBootloader();
  auto second = sample_firmware::makeMouseContainer(sample_firmware::secondContainerOptions());
  Report start(second.begin(), second.begin() + 16);
  client->exchange(cmd(kDfu, 4, start));
  client->next();
  Report block2(second.begin() + 32, second.begin() + 48);
  EXPECT_EQ(client->exchange(cmd(kDfu, 2, block2))[8], SimulatedMouse::kDfuErrorStatus);

  sim::MouseFaults f;
  f.latency = 0us;
  f.refuseBlock = 3;
  mouse->setFaults(f);
  EXPECT_EQ(stream(second), SimulatedMouse::kDfuRefusedStatus);
  EXPECT_EQ(lastBlock, 3);
  EXPECT_EQ(stream(second), 2);  // refused once only
}

TEST_F(MouseSessionTest, AnUnplugMidTransferIsARemovalAndReadsFailAsNotConnected) {
  enterBootloader();
  sim::MouseFaults f;
  f.latency = 0us;
  f.unplugAfterReports = 50;
  mouse->setFaults(f);
  auto main = sample_firmware::makeMouseContainer(sample_firmware::mainContainerOptions());
  EXPECT_EQ(stream(main), 0);  // the answers stopped
  EXPECT_LT(lastBlock, 50);
  auto events = hotplug->waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].kind, HotplugEvent::Kind::Removal);
  // The readers end with "device not connected" (the stream above may have met one).
  int notConnected = 0;
  while (auto r = client->next(200ms)) {
    if (r->error == platform::hid::kErrorDeviceNotConnected) ++notConnected;
  }
  EXPECT_GE(notConnected, 1);
  EXPECT_EQ(client->write(cmd(kInfo, 0)), platform::hid::kErrorDeviceNotConnected);
  EXPECT_EQ(pid(), 0);  // gone
  // Plugged in again, it starts in its bootloader: the transfer never finished.
  backend->plug(mouse);
  connect();
  EXPECT_EQ(pid(), platform::usb_ids::kMouseBootloaderPid);
}

TEST_F(MouseSessionTest, AMouseThatNeverComesBackFromItsBootloader) {
  enterBootloader();
  sim::MouseFaults f;
  f.latency = 0us;
  f.neverReturnFromBootloader = true;
  mouse->setFaults(f);
  client->exchange(cmd(kDfu, 5, {0}));
  auto events = hotplug->waitFor(6);
  EXPECT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back().kind, HotplugEvent::Kind::Removal);
  EXPECT_EQ(hotplug->waitFor(7, 200ms).size(), 6u);
}

}  // namespace
