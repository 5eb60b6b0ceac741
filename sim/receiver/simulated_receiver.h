// The simulated receiver of the Arvex Tessaro: in normal mode the register protocol with
// its notifications, pairing and the mouse's reports forwarded over the air; in bootloader
// mode the 33-byte frame protocol over a flash model. Wire layouts: sim/receiver/README.md.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "sim/hid/sim_device.h"
#include "sim/receiver/action_queue.h"
#include "sim/receiver/receiver_config.h"
#include "sim/receiver/receiver_flash.h"

namespace sim {

class SimulatedMouse;

class SimulatedReceiver final : public SimDevice,
                                public std::enable_shared_from_this<SimulatedReceiver> {
 public:
  // Wire constants.
  static constexpr uint8_t kShortId = 0x10, kLongId = 0x11;
  static constexpr uint8_t kShortLength = 7, kLongLength = 20, kFrameLength = 33;
  static constexpr uint8_t kReceiverIndex = 0xFF;
  static constexpr uint8_t kSetShort = 0x80, kGetShort = 0x81, kSetLong = 0x82, kGetLong = 0x83,
                           kError = 0x8F;
  static constexpr uint8_t kUnpaired = 0x40, kConnection = 0x41, kLockStatus = 0x4A;
  // Register protocol error codes.
  static constexpr uint8_t kErrSubId = 1, kErrAddress = 2, kErrValue = 3, kErrConnectFail = 4,
                           kErrBusy = 7, kErrUnknownDevice = 8;
  // Lock status error byte (0x4A byte 4).
  static constexpr uint8_t kLockClosedNoPairing = 1, kLockPairingFailed = 2, kLockPaired = 3;
  // Bootloader answer byte 1 when a command fails.
  static constexpr uint8_t kBootErrCommand = 0x01, kBootErrAddress = 0x02, kBootErrSize = 0x03,
                           kBootErrCheck = 0x04, kBootErrSubcommand = 0x05, kBootErrFailed = 0x06;

  // `mouse` answers the reports sent to its device index while it is paired and in range.
  explicit SimulatedReceiver(ReceiverConfig config = {},
                             std::shared_ptr<SimulatedMouse> mouse = nullptr);
  ~SimulatedReceiver() override;

  void setFaults(const ReceiverFaults& faults);

  // ---- State for tests ----
  bool inBootloader() const;
  // The application in flash, std::nullopt when there is none that passes its check.
  std::optional<ReceiverFirmware> application() const;
  std::vector<uint8_t> flash() const;  // the window's content
  bool lockOpen() const;
  std::optional<uint8_t> mouseIndex() const;  // where the mouse is paired
  bool mouseLinked() const;
  std::array<uint8_t, 3> shortRegister(uint8_t address) const;  // 0x00, 0x03, 0xF0
  int commandsReceived() const;
  // How often a fault knob changed what the receiver did since the knobs were set.
  int faultsStruck() const;

  // ---- What happens around the receiver ----
  // The user switches the mouse off and on: while the lock is open it pairs (the lock then
  // closes). False when the lock is closed or no slot is free.
  bool pairMouse();
  // The mouse goes out of range or comes back; announced with a 0x41.
  void setMouseLinked(bool linked);
  // Another program sets a short register; every host sees its answer.
  void foreignWrite(uint8_t address, std::array<uint8_t, 3> value);

  // ---- SimDevice ----
  DeviceDescription describe() const override;
  void onPlugged(std::weak_ptr<DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, std::vector<uint8_t> report) override;

 private:
  using Report = std::vector<uint8_t>;
  using TimePoint = platform::Clock::time_point;
  struct Slot {
    WirelessDevice device;
    bool linked = true;
    bool isMouse = false;
  };
  // What one command or event produces: reports, sent in order at their due times.
  struct Outgoing {
    std::vector<std::pair<TimePoint, Report>> reports;
    void add(TimePoint due, Report r) { reports.emplace_back(due, std::move(r)); }
    void append(Outgoing&& more);
  };

  // ---- Life (simulated_receiver.cpp); "locked" = with m_ held ----
  TimePoint nextFrame(TimePoint t) const;
  TimePoint answerDue(TimePoint arrival) const;  // locked
  TimePoint eventDue() const;                    // locked: a report the receiver starts
  void send(uint64_t plugId, Outgoing out);      // locked
  void emit(uint64_t plugId, Report report);     // not locked
  void notify(Outgoing& out, TimePoint due, Report report) const;     // locked
  void leave(TimePoint at, std::chrono::milliseconds comeBackAfter);  // locked
  void replugAt(TimePoint at);                                        // locked
  void powerCycle();                                                  // locked
  void handle(uint64_t plugId, Report cmd, TimePoint arrival);

  // ---- Normal mode (receiver_registers.cpp) ----
  void handleNormal(Report cmd, TimePoint arrival, Outgoing& out);  // locked
  void registerCommand(const Report& cmd, TimePoint arrival, Outgoing& out);
  // Error code, or std::nullopt when done; what the answer brings goes before or after it.
  std::optional<uint8_t> setShort(uint8_t address, const uint8_t* p, TimePoint due,
                                  Outgoing& before, Outgoing& after);
  std::optional<uint8_t> getShort(uint8_t address, const uint8_t* p, Report& value) const;
  std::optional<uint8_t> getLong(uint8_t address, const uint8_t* p, Report& value) const;
  void deviceCommand(const Report& cmd, TimePoint arrival, Outgoing& out);
  void onDeviceAnswer(uint64_t plugId, uint8_t index, Report answer);
  Report connection(uint8_t index, const Slot& slot) const;
  Report lockStatus(bool open, uint8_t error) const;
  void openLock(uint8_t seconds, TimePoint due, Outgoing& out);
  void closeLock(uint8_t error, TimePoint due, Outgoing& out);
  bool pairMouseLocked(TimePoint due, Outgoing& out);
  std::optional<uint8_t> mouseSlot() const;

  // ---- Bootloader mode (receiver_bootloader.cpp) ----
  void handleBootloader(const Report& cmd, TimePoint arrival, Outgoing& out);  // locked

  ReceiverConfig config_;
  std::shared_ptr<SimulatedMouse> mouse_;
  mutable std::mutex m_;

  std::weak_ptr<DeviceHost> host_;
  uint64_t plugId_ = 0;
  ReceiverFaults faults_;
  int commands_ = 0;
  int faultsStruck_ = 0;

  // Non-volatile.
  ReceiverFlash flash_;
  bool applicationValid_ = false;  // checked after the last erase or program
  std::array<std::optional<Slot>, 6> slots_;
  // What the next start does.
  bool bootloader_ = false;
  bool enterBootloader_ = false;  // "ICP" was taken, or 0x70 is to stay in the bootloader

  // Volatile (normal mode).
  std::array<uint8_t, 3> reg00_{}, reg03_{}, regF0_{};
  bool lockOpen_ = false;
  uint64_t lockGeneration_ = 0;
  // Per device index, for answers that leave one request late.
  struct LateAnswers {
    std::deque<Report> held;  // back from the device, waiting for the next request
    int owed = 0;             // to send at once: a later request came before they were back
    int awaited = 0;          // requests on their way to the device
  };
  std::map<uint8_t, LateAnswers> late_;
  // Volatile (bootloader).
  TimePoint bootBusyUntil_{};
  std::array<int, 8> stepCounts_{};

  // Last member: destroyed (and joined) first, while everything above is intact.
  ActionQueue queue_;
};

}  // namespace sim
