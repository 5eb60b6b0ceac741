// The simulated Arvex Tessaro on its cable: the feature protocol at the report level, in
// normal mode and in bootloader mode, with its firmware update and fault knobs.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/hid/sim_device.h"
#include "sim/mouse/mouse_catalogue.h"

namespace sim {

// A firmware version as the mouse reports it: BCD version and build ({0x0303, 0x0021} is
// "3.3.21").
struct BcdVersion {
  uint16_t version = 0;
  uint16_t build = 0;
  bool operator==(const BcdVersion&) const = default;
};

struct MouseLed {
  uint8_t index = 0;  // the number the LED reports (and is addressed by)
  uint8_t type = 0;   // 1 battery, 2 DPI, 3 profile, 4 logo, 5 cosmetic
  uint8_t physicalCount = 1;
  uint16_t capabilities = 0x0083;
  uint8_t nvCapabilities = 2;
  uint8_t nvConfig = 2;    // the non-volatile setting
  bool infoFails = false;  // its information request is refused (error 2)
};

struct MouseConfig {
  BcdVersion mainFirmware{0x0302, 0x0019};    // entity of type 0
  BcdVersion secondFirmware{0x0001, 0x0009};  // entity of type 6
  BcdVersion bootloader{0x0101, 0x0005};      // entity of type 1
  bool startInBootloader = false;
  // On Bluetooth LE (sim/bluetooth/ carries its reports): its own product id.
  bool bluetoothLe = false;
  std::string name = "Arvex Tessaro";
  std::string serial = "SIM0001";
  uint32_t unitId = 0x5A17C0DE;
  std::array<uint8_t, 3> enterDfuTag{'D', 'F', 'U'};
  // The DFU control feature of normal mode: 0x00C2, or an older generation (0x00C0, 0x00C1).
  uint16_t dfuControl = 0x00C2;
  std::vector<MouseLed> leds = {{0, 1, 1, 0x0083, 2, 0x21},
                                {1, 2, 1, 0x0083, 2, 0x22},
                                {2, 3, 1, 0x0083, 4, 0x23},
                                {3, 4, 2, 0x00FF, 1, 0x24}};
  // The factory setting an update leaves in every LED's non-volatile configuration.
  uint8_t factoryLedNv = 0x01;
  // How long after the enter-DFU answer the normal-mode device leaves, and after the
  // removal the bootloader device arrives (also used for restart).
  std::chrono::milliseconds leaveDelay{150};
  std::chrono::milliseconds reappearDelay{100};
  // Further features of normal mode (none by default), listed after the ones above.
  CatalogueConfig catalogue;
};

// Fault knobs. Answers are counted from 1, from the moment the knobs were set; 0 = off.
struct MouseFaults {
  // The interrupt endpoint is polled once per 1 ms USB frame, so by default a report leaves
  // at the first frame boundary after it is ready (frames counted from the clock's epoch):
  // a host that sends its next command within the frame gets one exchange per frame. Any
  // other value is a fixed latency from the moment the command arrives.
  static constexpr std::chrono::microseconds kNextFrame{-1};
  static constexpr std::chrono::microseconds kFrame{1000};
  std::chrono::microseconds latency = kNextFrame;
  int dropAnswer = 0;
  int delayAnswer = 0;
  std::chrono::milliseconds delay{0};
  int duplicateAnswer = 0;
  int corruptAnswer = 0;                   // its result bytes are inverted
  int shortAnswer = 0;                     // sent as a short report: 3 result bytes at most
  int busyCommands = 0;                    // the next N commands are answered with error 8 (busy)
  int refuseBlock = 0;                     // that data block gets error status 5 (once)
  int unplugAfterReports = 0;              // unplug after sending that many input reports
  bool refuseSettingChanges = false;       // LED NV settings and profile writes get error 2
  bool neverReturnFromBootloader = false;  // a restart in bootloader mode never comes back
  bool legacy = false;                     // answers like a device without Qorp 2.0
};

class SimulatedMouse final : public SimDevice, public std::enable_shared_from_this<SimulatedMouse> {
 public:
  // Wire constants of the feature protocol.
  static constexpr uint8_t kShortId = 0x10, kLongId = 0x11;
  static constexpr uint8_t kShortLength = 7, kLongLength = 20;
  static constexpr uint8_t kErrInvalidArgument = 2, kErrInvalidFeature = 6, kErrInvalidFunction = 7,
                           kErrBusy = 8;
  static constexpr uint8_t kDfuRefusedStatus = 5, kDfuErrorStatus = 6;

  explicit SimulatedMouse(MouseConfig config = {});
  ~SimulatedMouse() override;

  void setFaults(const MouseFaults& faults);

  // ---- State for tests ----
  bool inBootloader() const;
  BcdVersion mainFirmware() const;
  BcdVersion secondFirmware() const;
  std::vector<uint8_t> profileMemory() const;  // 16 sectors x 256 bytes
  void setProfileMemory(const std::vector<uint8_t>& memory);
  std::vector<MouseLed> leds() const;
  uint16_t activeProfile() const;
  uint8_t resolutionIndex() const;
  // Changes the user's settings as the companion software would.
  void setActiveProfile(uint16_t profile, uint8_t resolutionIndex);
  void setLedNvConfig(uint8_t ledIndex, uint8_t nvConfig);  // by the LED's reported index
  uint16_t cookie() const;
  int answersSent() const;
  // The running main firmware changes without the mouse leaving the bus, as if another
  // program had updated it unseen: the host's next firmware check finds the new identity.
  void replaceFirmware(BcdVersion main);
  // Sends any report as the device would (a notification, another program's answer).
  void sendUnsolicited(std::vector<uint8_t> report);

  // ---- The further features (MouseConfig::catalogue) ----
  // A copy of their state.
  CatalogueModel catalogue() const;
  // The battery changes; the battery features that are listed notify it.
  void setBattery(const MouseBattery& battery);
  // A notification of a listed feature (software id 0).
  void notify(uint16_t feature, uint8_t fn, std::vector<uint8_t> payload);
  // An answer another program received from a listed feature, seen by every host program.
  void answerOtherProgram(uint16_t feature, uint8_t fn, uint8_t swid, std::vector<uint8_t> payload);

  // ---- Over the air, through a receiver it is paired to ----
  // One request that reached the mouse by radio: byte 1 is the receiver's device index,
  // which the answers keep. Each answer goes to `answer` on the mouse's own thread after
  // its latency, whether or not the cable is plugged. The cable's answer faults do not
  // apply; the busy and legacy knobs do (they are the mouse's own).
  using RadioAnswer = std::function<void(std::vector<uint8_t>)>;
  void onRadioRequest(std::vector<uint8_t> request, RadioAnswer answer);

  // ---- SimDevice ----
  DeviceDescription describe() const override;
  void onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) override;

  struct Transfer;  // a container in flight

 private:
  struct Action {
    platform::Clock::time_point due;
    uint64_t seq;
    std::function<void()> run;  // runs on the worker, without the mutex
  };
  using Report = std::vector<uint8_t>;

  void schedule(std::chrono::nanoseconds after, std::function<void()> run);  // mutex held
  // Schedules a report the device sends after its latency (mutex held).
  void scheduleAfterLatency(std::function<void()> run);
  platform::Clock::time_point dueAfterLatency() const;                       // mutex held
  void enqueue(platform::Clock::time_point due, std::function<void()> run);  // mutex held, no wake
  void workerLoop();
  void handleCommand(uint64_t plugId, Report cmd);
  using Answers = std::vector<Report>;
  // What one feature answers to function `fn` with parameters `p` (16 bytes, zero-filled);
  // mutex held.
  using FeatureHandler = Answers (SimulatedMouse::*)(const Report& cmd, uint8_t fn,
                                                     const std::vector<uint8_t>& p);
  struct FeatureEntry {
    uint16_t id;
    uint8_t version;
    FeatureHandler answer;
    uint8_t flags = 0;  // b7 obsolete, b6 hidden, b5 engineering
  };

  // Builds the answers to one command (mutex held); empty when there is none.
  Answers answer(const Report& cmd);
  // One handler per feature: core features in mouse_features.cpp, LED control and on-board
  // profiles in mouse_profiles.cpp, DFU control and the DFU feature in mouse_dfu.cpp.
  Answers answerRoot(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerFeatureSet(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerFirmwareInfo(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerDeviceName(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerConfigChange(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerDfuControl(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerLedControl(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerOnboardProfiles(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  Answers answerDfu(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  // The further features, from mouse_catalogue.cpp.
  Answers answerCatalogue(const Report& cmd, uint8_t fn, const std::vector<uint8_t>& p);
  // The index of a feature in the current mode's table, or -1.
  int indexOf(uint16_t feature) const;
  Answers ok(const Report& cmd, const std::vector<uint8_t>& result) const;
  Answers fail(const Report& cmd, uint8_t code) const;
  Report reply(const Report& cmd, const std::vector<uint8_t>& result) const;
  static uint16_t be16(const std::vector<uint8_t>& p, size_t at);  // big-endian at p[at]
  Report error(const Report& cmd, uint8_t code) const;
  Report notification(uint8_t featureIndex, uint8_t fn, const std::vector<uint8_t>& p) const;
  void emit(uint64_t plugId, Report report, bool isAnswer);  // without the mutex
  void leaveAndReturn(bool comeBack);                        // mutex held
  void powerCycle();                                         // mutex held
  void buildFeatureTables();
  // The feature table of the current mode, in index order.
  const std::vector<FeatureEntry>& features() const;

  MouseConfig config_;
  std::vector<FeatureEntry> normalFeatures_, bootFeatures_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Action> actions_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread worker_;

  std::weak_ptr<DeviceHost> host_;
  uint64_t plugId_ = 0;
  MouseFaults faults_;
  int answers_ = 0;
  int reportsSent_ = 0;

  // Device state.
  bool bootloader_ = false;
  BcdVersion main_, second_;
  uint16_t cookie_ = 0;
  uint8_t onboardMode_ = 1;
  uint16_t activeProfile_ = 1;
  uint8_t resolutionIndex_ = 0;
  uint8_t swControl_ = 0;
  std::vector<uint8_t> profiles_;
  struct WriteSession {
    bool active = false;
    uint16_t sector = 0, address = 0, length = 0;
    std::vector<uint8_t> data;
  } write_;
  std::vector<MouseLed> leds_;
  std::vector<std::array<uint8_t, 8>> ledStates_;
  CatalogueModel catalogue_;
  // Firmware update.
  std::unique_ptr<Transfer> transfer_;
  bool pendingMain_ = false, pendingSecond_ = false;  // started, not completed validly
  bool enterDfuRequested_ = false;
  // Images that passed their check; they become the running firmware at the next start.
  std::optional<BcdVersion> stagedMain_, stagedSecond_;
  // False once the object was destroyed from inside its own worker.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
