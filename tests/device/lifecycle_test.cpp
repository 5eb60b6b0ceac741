// The device lifecycle: connects, the configuration cookie, pending changes, the
// firmware check.
#include "devio/feature0000_root.h"
#include "devio/feature0003_firmware_info.h"
#include "devio/feature0005_device_name_type.h"
#include "devio/feature0020_config_change.h"
#include "devio/os/device_broadcast.h"
#include "tests/device/device_fixture.h"

namespace devio {
// What the tests see of a Device's insides.
class DeviceTestAccess {
 public:
  static bool connect_deferred(Device& d) { return d.fw_check_timer_->counting(); }
};
}  // namespace devio

namespace devtest {
namespace {

using devio::IFeature0003FirmwareInfo;

// A feature that changes settings: its pending write succeeds or fails as told.
class SettingsFeature : public devio::Feature {
 public:
  SettingsFeature(std::weak_ptr<devio::IDevice> device) : Feature(0x1300, 6, std::move(device)) {}
  bool write_pending_changes(bool) override {
    ++writes;
    reentrant_refused =
        !register_pending_change() && devio::error_record().err == devio::ReentrantPendingChange;
    if (!succeed) devio::set_error(devio::GeneralFailure);
    return succeed;
  }
  bool succeed = true;
  int writes = 0;
  bool reentrant_refused = false;
};

class LifecycleTest : public DeviceTest {
 protected:
  void startDevice(const sim::MouseConfig& config = {}) {
    makeDevice(config);
    ASSERT_TRUE(log.subscribe(device, devio::Delivery::RunLoop));
    ASSERT_FALSE(device->features().empty());
    settings = std::make_shared<SettingsFeature>(device);
  }
  // The application goes inactive and active again: the device processes a disconnect and
  // a connect. Waits until it has reported the connect.
  void reconnect() {
    const int before = log.connects;
    stack->manager()->set_active(false);
    stack->manager()->set_active(true);
    ASSERT_TRUE(pump([&] { return log.connects > before; }));
  }
  // The computer resumed from standby: the manager has every device confirm its
  // configuration, as a connect.
  void resume() { stack->bus()->post_power_broadcast(devio::kPbtApmResumeAutomatic); }
  // Another program writes its cookie through its own handle under software id 3; waits
  // until our Device has seen the mouse's answer to it.
  void foreignCookie(uint16_t cookie) {
    const size_t from = reports->count();
    std::unique_ptr<platform::hid::Device> other;
    ASSERT_EQ(stack->backend()->open(collectionPath(1), other), 0u);
    const Report command = {
        0x10, 0xFF, 4, 0x13, static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie), 0};
    ASSERT_EQ(other->write(command, std::chrono::milliseconds(1000)), 0u);
    ASSERT_TRUE(reports->waitFor(
        [](const ReportLog::Entry& e) {
          return e.report.size() >= 4 && e.report[2] == 4 && e.report[3] == 0x13;
        },
        from));
    EXPECT_EQ(mouse->cookie(), cookie);
  }

  ConnectLog log;
  std::shared_ptr<SettingsFeature> settings;
};

TEST_F(LifecycleTest, CookieRoundTripsAndAForeignCookieIsNoticed) {
  startDevice();
  ASSERT_TRUE(settings->set_configured());
  EXPECT_TRUE(settings->configured());
  EXPECT_TRUE(device->configured());
  EXPECT_NE(device->cookie(), 0);
  EXPECT_EQ(mouse->cookie(), device->cookie());

  reconnect();
  EXPECT_TRUE(log.last_configured_by_us);
  EXPECT_TRUE(settings->configured());

  foreignCookie(0x4321);
  reconnect();
  EXPECT_FALSE(log.last_configured_by_us);
  EXPECT_FALSE(settings->configured());
  EXPECT_FALSE(device->configured());
  EXPECT_EQ(device->foreign_cookie(), 0x4321);
  EXPECT_FALSE(device->device_unowned_but_dirty());

  // Claiming again never reuses the other program's cookie; shutdown gives it back.
  ASSERT_TRUE(settings->set_configured());
  EXPECT_NE(device->cookie(), 0x4321);
  EXPECT_EQ(mouse->cookie(), device->cookie());
  EXPECT_TRUE(device->shutdown());
  EXPECT_EQ(mouse->cookie(), 0);
  EXPECT_FALSE(device->configured());
}

TEST_F(LifecycleTest, NewCookieSkipsTheForeignOne) {
  const struct {
    unsigned drawn, expected;
  } cases[] = {{0x4321, 0x4322}, {0x4320, 0x4320}, {0x5000, 0x5001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawn);
    device.reset();
    startDevice();
    foreignCookie(0x4321);
    device->rng = [&](unsigned lo, unsigned hi) { return lo == 1 && hi == 0xFFFE ? c.drawn : lo; };
    ASSERT_TRUE(settings->set_configured());
    EXPECT_EQ(device->foreign_cookie(), 0x4321);
    EXPECT_EQ(device->cookie(), c.expected);
  }
}

// A claim that the device refused leaves nothing claimed, so the next change claims again.
TEST_F(LifecycleTest, FailedClaimIsRetriedByTheNextChange) {
  stack->timings.retries = 1;
  startDevice();
  sim::MouseFaults busy;
  busy.busyCommands = 1000;
  setFaults(busy);
  EXPECT_FALSE(settings->set_configured());
  EXPECT_FALSE(settings->configured());
  EXPECT_FALSE(device->configured());
  setFaults({});
  ASSERT_TRUE(settings->set_configured());
  EXPECT_TRUE(settings->configured());
  EXPECT_EQ(mouse->cookie(), device->cookie());
}

// A device without the configuration feature (the mouse in its bootloader) is claimed all
// the same, with a cookie it never holds.
TEST_F(LifecycleTest, ADeviceWithoutTheConfigurationFeatureIsClaimedWithoutACookie) {
  sim::MouseConfig config;
  config.startInBootloader = true;
  stack->backend()->plug(std::make_shared<sim::SimulatedMouse>(config));
  stack->start();
  auto boot = stack->waitForDevice(platform::usb_ids::kMouseBootloaderPid);
  ASSERT_TRUE(boot);
  auto info = boot->feature_by_id(IFeature0003FirmwareInfo::kId);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->set_configured());
  EXPECT_TRUE(boot->configured());
  EXPECT_NE(boot->cookie(), 0);
}

TEST_F(LifecycleTest, PendingChangesAreWrittenAtTheNextConnect) {
  const struct {
    bool succeed;
    bool configured_by_us;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.succeed);
    device.reset();
    startDevice();
    ASSERT_TRUE(settings->set_configured());
    settings->succeed = c.succeed;
    ASSERT_TRUE(settings->register_pending_change());
    EXPECT_TRUE(settings->pending_registered());
    EXPECT_TRUE(device->has_pending_changes());
    reconnect();
    EXPECT_EQ(settings->writes, 1);
    EXPECT_TRUE(settings->reentrant_refused);
    EXPECT_EQ(log.last_configured_by_us, c.configured_by_us);
    // Written or dropped, the feature may register again.
    EXPECT_FALSE(settings->pending_registered());
    EXPECT_FALSE(device->has_pending_changes());
    EXPECT_EQ(device->device_unowned_but_dirty(), !c.succeed);
  }
}

TEST_F(LifecycleTest, ConnectSoonAfterAReportIsDeferredAndProcessedOnce) {
  startDevice();
  resume();
  ASSERT_TRUE(pump([&] { return log.connects == 1; }));
  // A report has just arrived: the next connect waits for the deferral.
  uint16_t cookie;
  ASSERT_TRUE(feature<devio::IFeature0020ConfigChange>(0x0020)->GetCookie(&cookie));
  const auto start = std::chrono::steady_clock::now();
  device->confirm_configuration();
  device->confirm_configuration();
  EXPECT_EQ(log.connects, 1);
  ASSERT_TRUE(pump([&] { return log.connects == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // half the kicked 100 ms at least
  // Nothing else is on its way: no deferral counts down, no connect is queued.
  ASSERT_TRUE(
      arvex_test::waitUntil([&] { return !devio::DeviceTestAccess::connect_deferred(*device); }));
  drain();
  EXPECT_EQ(log.connects, 2);
}

TEST_F(LifecycleTest, InactiveConnectOfAConfiguredDeviceClearsOurCookieLater) {
  startDevice();
  ASSERT_TRUE(settings->set_configured());
  stack->manager()->set_active(false);
  ASSERT_TRUE(pump([&] { return log.disconnects == 1; }));
  ASSERT_TRUE(pump([&] { return mouse->cookie() == 0; }));
  EXPECT_FALSE(settings->configured());
  EXPECT_FALSE(device->configured());
}

// Firmware that changed while the device was away: the connect notices it, forgets the
// features and reloads them; objects the application holds stay the same where the
// feature is at the same index.
TEST_F(LifecycleTest, FirmwareChangeOnConnectReloadsEverything) {
  startDevice(withFirmware(0x0302, 0x0019));
  auto names = device->feature_by_id(0x0005);
  ASSERT_NE(names, nullptr);
  stack->manager()->set_active(false);
  ASSERT_TRUE(pump([&] { return log.disconnects == 1; }));
  mouse->replaceFirmware({0x0303, 0x0021});
  stack->manager()->set_active(true);
  ASSERT_TRUE(pump([&] { return log.connects == 1; }));
  EXPECT_EQ(log.firmware_changes, 1);

  const size_t before = writes->count();
  auto list = device->features();
  EXPECT_EQ(list.size(), 8u);
  EXPECT_GT(writes->count(), before);
  EXPECT_EQ(device->feature_by_id(0x0005), names);
  std::string text;
  ASSERT_TRUE(feature<IFeature0003FirmwareInfo>(0x0003)->GetFwFormattedVersion(&text));
  EXPECT_EQ(text, "3.3.21");
}

// The same change found by a command: a lost answer makes the engine check the firmware
// before it sends again, and the command fails with FwVersionChanged.
TEST_F(LifecycleTest, FirmwareChangeBetweenCommandsFailsTheCommand) {
  startDevice(withFirmware(0x0302, 0x0019));
  auto cookies = feature<devio::IFeature0020ConfigChange>(0x0020);
  uint16_t cookie;
  ASSERT_TRUE(cookies->GetCookie(&cookie));
  mouse->replaceFirmware({0x0303, 0x0021});
  sim::MouseFaults drop;
  drop.dropAnswer = 1;
  setFaults(drop);
  EXPECT_FALSE(cookies->GetCookie(&cookie));
  EXPECT_EQ(devio::error_record().err, devio::FwVersionChanged);
  drain();
  EXPECT_EQ(log.firmware_changes, 1);
  EXPECT_EQ(device->features().size(), 8u);
  EXPECT_EQ(device->fw_info(), "0MPM030300215A17C0DE");
}

}  // namespace
}  // namespace devtest
