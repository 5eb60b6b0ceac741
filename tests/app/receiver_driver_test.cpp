// The receiver update driver on the receiver update engine, against the simulated receiver
// with the simulated mouse paired to it: what the engine reports reaches the dialog as its
// receiver events, records are classified and firmware names judged as the engine writes
// them, and the dialog's commands reach the receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/arvex_dfu_dlg.h"
#include "app/drivers/rova_receiver_driver.h"
#include "app/simulation.h"
#include "engine/device_record.h"
#include "platform/debugout.h"
#include "tests/app/receiver_engine.h"
#include "tests/app/test_env.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Kind = ReceiverSideDevice::Kind;

// ---- Firmware names as the engine writes them ----

struct NameCase {
  uint32_t number, release, build;
  std::optional<uint32_t> version;  // std::nullopt: cannot be read
};

TEST(ReceiverFirmwareNameTest, NamesTheEngineWritesReadAsTheDecimalVersion) {
  const NameCase cases[] = {
      // BCD numbers print as their decimal digits: release 2, build 34 is 0x00020022.
      {0x39, 0x02, 0x0034, 0x00020022},
      {0x39, 0x02, 0x0033, 0x00020021},
      {0x39, 0x02, 0x0021, 0x00020015},  // the simulated receiver's default
      {0x39, 0x01, 0x0020, 0x00010014},  // old: the mouse pairs again
      {0x40, 0x10, 0x9999, (10u << 16) + 9999},
      // Not BCD: a hexadecimal letter in the name.
      {0x39, 0x02, 0x003A, std::nullopt},
      {0x39, 0x0A, 0x0034, std::nullopt},
      // Firmware number 0: the engine has not read the version.
      {0x00, 0x00, 0x0000, std::nullopt},
  };
  for (const NameCase& c : cases) {
    const std::string name = engine::FirmwareName("RQR", c.number, c.release, c.build);
    const auto firmware = ParseReceiverFirmwareName(name);
    ASSERT_EQ(firmware.has_value(), c.version.has_value()) << name;
    if (firmware) {
      EXPECT_EQ(firmware->version(), *c.version) << name;
    }
  }
  EXPECT_FALSE(ParseReceiverFirmwareName(engine::UnknownFirmwareName()));
  // The thresholds of the judging, on what the engine writes.
  EXPECT_GT(ParseReceiverFirmwareName("RQR_039_002_00034")->version(), kReceiverCurrentAbove);
  EXPECT_FALSE(ParseReceiverFirmwareName("RQR_039_002_00033")->version() > kReceiverCurrentAbove);
  EXPECT_LT(ParseReceiverFirmwareName("RQR_039_001_00020")->version(), kReceiverRepairBelow);
}

TEST(ReceiverFirmwareNameTest, MalformedNamesCannotBeRead) {
  for (const char* name :
       {"", "RQR", "RQR_039_00034", "RQR__002_00034", "RQR_039_002_", "RQR_039__00034",
        "RQR_039_002_00034x", "RQR_039_-02_00034", "RQR_039_002_99999", "RQR_039_ 02_00034"}) {
    EXPECT_FALSE(ParseReceiverFirmwareName(name)) << name;
  }
  // Underscores inside the release field: the last one starts the build.
  auto firmware = ParseReceiverFirmwareName("RQR_039_0_2_00034");
  EXPECT_FALSE(firmware) << "release \"0_2\" is not a number";
}

// ---- The driver on the engine and the simulated receiver ----

// What the driver posted to the dialog, in order.
class RecordedEvents : public IReceiverEvents {
 public:
  struct Post {
    std::string what;
    EngineHandle handle = 0;
  };
  void postReceiverSideArrival(EngineHandle h) override { Add("arrival", h); }
  void postReceiverSideRemoval(EngineHandle h) override { Add("removal", h); }
  void postPairingLockClosed(EngineHandle h) override { Add("lock closed", h); }
  void postReceiverUpdateProgress() override { Add("progress", 0); }
  void postReceiverUpdateRunning() override { Add("running", 0); }
  void postReceiverUpdateFailed() override { Add("failed", 0); }
  void postReceiverUpdateDone() override { Add("done", 0); }

  std::vector<Post> Posts() const {
    std::lock_guard lock(m_);
    return posts_;
  }
  // Waits (bounded) until `match` holds for the posts so far.
  bool WaitFor(const std::function<bool(const std::vector<Post>&)>& match,
               std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return match(posts_); });
  }
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const Post& p : Posts()) n += p.what == what;
    return n;
  }

 private:
  void Add(const char* what, EngineHandle h) {
    std::lock_guard lock(m_);
    posts_.push_back({what, h});
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
};

class ReceiverDriverTest : public app_test::TempHome {
 protected:
  void TearDown() override {
    driver_.Detach();
    app_test::FreshReceiverEngine();  // ends the engine before its devices go
    sim_.reset();
    platform::debugout::setCaptureForTesting({});
    TempHome::TearDown();
  }

  // Plugs the simulated devices with these knobs and starts the engine through the driver.
  void Start(const std::string& knobs = "") {
    SimulationSetup setup;
    std::string error;
    ASSERT_TRUE(ParseSimulationKnobs(knobs, setup, &error)) << error;
    sim_ = std::make_unique<Simulation>(setup);
    app_test::FreshReceiverEngine(sim_->sharedBackend());
    driver_.Start(events_);
  }

  // The handle of the first arrival of a live device whose record is of that kind, other
  // than `besides` (0 if none came).
  EngineHandle ArrivalOf(Kind kind, bool mouse = false, EngineHandle besides = 0) {
    EngineHandle found = 0;
    events_.WaitFor([&](const std::vector<RecordedEvents::Post>& posts) {
      for (const auto& p : posts) {
        if (p.what != "arrival" || p.handle == besides) continue;
        auto d = driver_.Describe(p.handle);
        if (d && d->kind == kind && d->namedAsMouse == mouse) {
          found = p.handle;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::unique_ptr<Simulation> sim_;
  RovaReceiverDriver driver_;
  RecordedEvents events_;
};

TEST_F(ReceiverDriverTest, ReceiverAndItsMouseArriveClassifiedAndJudged) {
  Start();
  const EngineHandle receiver = ArrivalOf(Kind::Receiver);
  const EngineHandle mouse = ArrivalOf(Kind::Other, true);
  ASSERT_NE(receiver, 0u);
  ASSERT_NE(mouse, 0u);
  EXPECT_EQ(driver_.Describe(mouse)->parent, receiver);
  EXPECT_EQ(driver_.Describe(receiver)->parent, 0u);

  auto firmware = driver_.ReadFirmware(receiver);
  ASSERT_TRUE(firmware);
  EXPECT_EQ(firmware->version(), 0x00020015u);

  // Handles the engine does not know, and the generic receiver's constant record.
  EXPECT_FALSE(driver_.Describe(0x12345678));
  EXPECT_FALSE(driver_.ReadFirmware(0x12345678));
  auto generic = driver_.Describe(kDefaultRecordHandle);
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->kind, Kind::Other) << "its model is none of ours";
  EXPECT_FALSE(driver_.ReadFirmware(kDefaultRecordHandle)) << "its firmware name is empty";
}

TEST_F(ReceiverDriverTest, FirmwareOfTheKnobsIsWhatTheDriverReads) {
  Start("old-receiver");
  const EngineHandle receiver = ArrivalOf(Kind::Receiver);
  ASSERT_NE(receiver, 0u);
  auto firmware = driver_.ReadFirmware(receiver);
  ASSERT_TRUE(firmware);
  EXPECT_LT(firmware->version(), kReceiverRepairBelow);
}

TEST_F(ReceiverDriverTest, NonBcdFirmwareCannotBeRead) {
  Start("firmware=39.02.003A");
  const EngineHandle receiver = ArrivalOf(Kind::Receiver);
  ASSERT_NE(receiver, 0u);
  EXPECT_FALSE(driver_.ReadFirmware(receiver));
}

TEST_F(ReceiverDriverTest, ReceiverInItsBootloaderIsToldApart) {
  Start("bootloader");
  EXPECT_NE(ArrivalOf(Kind::ReceiverBootloader), 0u);
}

TEST_F(ReceiverDriverTest, PairedDeviceWithoutTheModelInItsNameIsNotTheMouse) {
  Start("mouse-name=Other Mouse");
  const EngineHandle receiver = ArrivalOf(Kind::Receiver);
  const EngineHandle device = ArrivalOf(Kind::Other, false);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(driver_.Describe(device)->parent, receiver);
  EXPECT_FALSE(driver_.Describe(device)->namedAsMouse);
}

TEST_F(ReceiverDriverTest, UnpairingAndPairingAgainReachTheDialog) {
  Start();
  const EngineHandle receiver = ArrivalOf(Kind::Receiver);
  const EngineHandle mouse = ArrivalOf(Kind::Other, true);
  ASSERT_NE(mouse, 0u);
  driver_.DisconnectDevice(mouse);
  ASSERT_TRUE(events_.WaitFor([&](const auto& posts) {
    return !posts.empty() && posts.back().what == "removal" && posts.back().handle == mouse;
  }));
  EXPECT_FALSE(sim_->receiver().mouseIndex());

  // The user switches the mouse off and on while the lock is open: it pairs (under a new
  // handle) and the lock closes.
  driver_.OpenPairingLock(receiver);
  const EngineHandle again = ArrivalOf(Kind::Other, true, mouse);
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, mouse);
  EXPECT_TRUE(events_.WaitFor([&](const auto& posts) {
    for (const auto& p : posts) {
      if (p.what == "lock closed" && p.handle == receiver) return true;
    }
    return false;
  }));
}

TEST_F(ReceiverDriverTest, RefusedCommandsStillMoveTheDialogOn) {
  Start();
  ASSERT_NE(ArrivalOf(Kind::Receiver), 0u);
  // A lock that did not open never closes: reported as closed, so that the dialog decides.
  driver_.OpenPairingLock(0x00FFFFF0);
  EXPECT_EQ(events_.Posts().back().what, "lock closed");
  EXPECT_EQ(events_.Posts().back().handle, 0x00FFFFF0u);
  // An update of a receiver the engine no longer knows has no effect, and is no attempt:
  // its removal comes.
  const size_t before = events_.Posts().size();
  EXPECT_FALSE(driver_.ForceUpdate(0x00FFFFF0, "/nonexistent.hex"));
  EXPECT_EQ(events_.Posts().size(), before);
  // Any other start is an attempt that ends in an event: a file that cannot be read fails.
  const EngineHandle mouse = ArrivalOf(Kind::Other, true);
  ASSERT_NE(mouse, 0u);
  EXPECT_TRUE(driver_.ForceUpdate(mouse, "/nonexistent.hex"));
  EXPECT_TRUE(events_.WaitFor([](const auto& posts) { return posts.back().what == "failed"; }));
}

TEST_F(ReceiverDriverTest, NothingReachesTheDialogOnceDetached) {
  Start();
  ASSERT_NE(ArrivalOf(Kind::Other, true), 0u);
  driver_.Detach();
  const size_t before = events_.Posts().size();
  // The receiver leaves: the engine reports both removals, to nobody.
  sim_->backend().unplug(*sim_->backend().plugOf(sim_->receiver()));
  EXPECT_TRUE(sim_->backend().waitHotplugIdle());
  RovaReceiverDriver::OnEngineEvent(nullptr, 0x1, ROVA_EVT_DEVICE_REMOVAL, 0);
  app_test::FreshReceiverEngine();  // every engine thread stopped and joined
  EXPECT_EQ(events_.Posts().size(), before);
}

// The engine's callback as the engine calls it: each event and parameter of the table.
TEST_F(ReceiverDriverTest, EngineEventsMapToTheDialogsEvents) {
  // The driver's debugger-output lines; the engine's own log lines there ("<thread>...")
  // are not the driver's.
  std::mutex debugMutex;
  std::condition_variable debugChanged;
  std::string debug;
  platform::debugout::setCaptureForTesting([&](std::string_view s) {
    if (s.starts_with("<")) return;
    std::lock_guard lock(debugMutex);
    debug += s;
    debugChanged.notify_all();
  });
  Start("no-mouse,no-receiver");
  {
    // The engine finds nothing and says so; after that it is quiet.
    std::unique_lock lock(debugMutex);
    ASSERT_TRUE(debugChanged.wait_for(lock, 10s, [&] {
      return debug.find("DFU ROVA_EVT_ENUMERATIONCOMPLETE\n") != std::string::npos;
    }));
  }
  struct Case {
    ROVA_EVENT event;
    uint32_t param;
    const char* post;   // "" for none
    const char* debug;  // "" for none
  };
  const Case cases[] = {
      {ROVA_EVT_DEVICE_ARRIVAL, 0, "arrival", ""},
      {ROVA_EVT_DEVICE_REMOVAL, 0, "removal", ""},
      {ROVA_EVT_ENUMERATIONCOMPLETE, 0, "", "DFU ROVA_EVT_ENUMERATIONCOMPLETE\n"},
      {ROVA_EVT_WIRELESS_STATUS, ROVA_LOCKIDLE, "lock closed",
       "DFU ROVA_LOCKIDLE =======================\n"},
      {ROVA_EVT_WIRELESS_STATUS, ROVA_OPENLOCK, "", "DFU ROVA_OPENLOCK\n"},
      {ROVA_EVT_WIRELESS_STATUS, ROVA_ACTIVE, "", ""},
      {ROVA_EVT_DFU_PROGRESS, 42, "progress", ""},
      {ROVA_EVT_DFU_BATTERY_CHECK, 1, "", "DFU started\n"},
      {ROVA_EVT_DFU_BATTERY_CHECK, 2, "", "DFU started\n"},
      {ROVA_EVT_DFU_BATTERY_CHECK, 3, "", ""},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_UPTODATE, "", "DFU ROVA_DFU_STATUS_UPTODATE\n"},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_AVAILABLE, "",
       "DFU ROVA_DFU_STATUS_AVAILABLE\n"},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_INPROGRESS, "running", ""},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_FAILED, "failed", ""},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_CRITICAL, "failed", ""},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_DONE, "done", ""},
      {ROVA_EVT_DFU_STATUS_CHANGED, ROVA_DFU_STATUS_UNKNOWN, "", ""},
      {ROVA_EVT_BATTERY_STATUS, 2, "", ""},
      {ROVA_EVT_USER_ACTIVITY, 0, "", "DFU ROVA_EVT_USER_ACTIVITY\n"},
      {ROVA_EVT_DEVICE_POWER_UP, 0, "", "ROVA_EVT_DEVICE_POWER_UP\n"},
      {ROVA_EVT_DFU_MILESTONE, 5, "", "DFU ROVA_EVT_DFU_MILESTONE\n"},
      {ROVA_EVT_PAIRINGSTATUS, 0, "", "DFU ROVA_EVT_PAIRINGSTATUS\n"},
      {12, 0, "", ""},
  };
  constexpr EngineHandle kHandle = 0xFF000007;
  for (const Case& c : cases) {
    const size_t before = events_.Posts().size();
    {
      std::lock_guard lock(debugMutex);
      debug.clear();
    }
    EXPECT_EQ(RovaReceiverDriver::OnEngineEvent(nullptr, kHandle, c.event, c.param), 1);
    const auto posts = events_.Posts();
    if (*c.post == '\0') {
      EXPECT_EQ(posts.size(), before) << c.event << "/" << c.param;
    } else {
      ASSERT_EQ(posts.size(), before + 1) << c.event << "/" << c.param;
      EXPECT_EQ(posts.back().what, c.post);
      if (posts.back().what != "progress" && posts.back().what != "running" &&
          posts.back().what != "failed" && posts.back().what != "done") {
        EXPECT_EQ(posts.back().handle, kHandle);
      }
    }
    std::lock_guard lock(debugMutex);
    EXPECT_EQ(debug, c.debug) << c.event << "/" << c.param;
  }
  driver_.Detach();
  app_test::FreshReceiverEngine();
  platform::debugout::setCaptureForTesting({});
}

}  // namespace
}  // namespace app
