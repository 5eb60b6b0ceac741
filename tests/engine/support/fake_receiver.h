// A hand-made receiver for the engine's tests: it answers register commands from its own
// tables (with a latency on the test's virtual clock), keeps paired devices that answer
// register or feature calls, sends the notifications a receiver sends, and lets a test take
// over any request (manual mode, or a hook per request).
//
// It is written from the wire formats alone, apart from the simulated receiver, so that a
// misreading is not shared between the two.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/hid/sim_device.h"

namespace enginetest {

using Report = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct PairedDevice {
  uint8_t index = 1;
  uint8_t protocol = 12;  // pairing protocol of the arrival notification
  uint8_t type = 2;       // device-type nibble (2: mouse)
  uint16_t productId = 0x40A2;
  bool linkLost = false;
  std::string name = "Arvex Tessaro";
  std::array<uint8_t, 4> serial = {0x12, 0x34, 0x56, 0x78};
  uint8_t slider = 0x5;
  // Protocol the device speaks: 0 registers, 1 features 2.x, 2 features 4.x.
  int speaks = 1;
  uint8_t fwNumber = 0x12, fwRelease = 0x03, blMajor = 0x01, blMinor = 0x02;
  uint16_t fwBuild = 0x0045;
  std::string fwPrefix = "RQM";
  uint8_t batteryLevel = 80;  // feature 0x1000 byte 0, register 0x0D byte 0
};

class FakeReceiver : public sim::SimDevice, public std::enable_shared_from_this<FakeReceiver> {
 public:
  struct Options {
    uint16_t productId;
    bool longFirst = false;  // the long collection is listed before the short one
    bool autoAnswer = true;  // false: every request waits for the test (nextRequest)
    std::chrono::microseconds latency = 2ms;
    platform::VirtualClock* clock = nullptr;  // advanced by the latency before each answer
    // Input reports described as buttons (report id per collection) rather than values.
    bool buttonCaps = true;
  };

  // What a hook answers for one request: the reports to send (empty: stay silent), or
  // std::nullopt to answer as usual.
  using Hook = std::function<std::optional<std::vector<Report>>(const Report& request)>;

  static std::shared_ptr<FakeReceiver> Create(Options options);
  ~FakeReceiver() override;

  // Registers of the receiver itself.
  void SetRegister(uint8_t address, std::array<uint8_t, 3> value);
  std::array<uint8_t, 3> Register(uint8_t address) const;
  void SetFirmware(uint8_t number, uint8_t release, uint16_t build, uint8_t blMajor,
                   uint8_t blMinor);
  void SetSerial(std::array<uint8_t, 4> serial);
  void AddDevice(PairedDevice device);
  void SetLink(uint8_t index, bool lost);
  // Replays may be dropped: the next `count` announcements are not sent.
  void DropReplays(int count);

  void SetHook(Hook hook);

  // Every request received, in order.
  std::vector<Report> Requests() const;
  size_t RequestCount() const;
  bool WaitRequests(size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Manual mode: the next request not yet taken.
  std::optional<Report> NextRequest(std::chrono::milliseconds timeout = 10s);
  // Sends a report now.
  void Send(Report report);
  // The 0x41 notification of a paired device.
  static Report Arrival(const PairedDevice& d);
  Report ArrivalOf(uint8_t index) const;
  static Report Answer(const Report& request, std::vector<uint8_t> payload, bool longReport);
  static Report Error(const Report& request, uint8_t code);

  // ---- sim::SimDevice ----
  sim::DeviceDescription describe() const override;
  void onPlugged(std::weak_ptr<sim::DeviceHost> host, uint64_t plugId) override;
  void onUnplugged(uint64_t plugId) override;
  void onOutputReport(uint64_t plugId, size_t collection, Report report) override;

 private:
  explicit FakeReceiver(Options options);
  void Run();
  std::vector<Report> Respond(const Report& request);
  std::vector<Report> RespondDevice(const Report& request);
  void Advance();

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::weak_ptr<sim::DeviceHost> host_;
  uint64_t plugId_ = 0;
  std::deque<Report> pending_;  // received, not yet answered (or taken)
  std::vector<Report> all_;
  bool stop_ = false;
  std::thread worker_;
  Hook hook_;

  std::map<uint8_t, std::array<uint8_t, 3>> shortRegs_;
  std::array<uint8_t, 4> serial_ = {0xA1, 0xB2, 0xC3, 0xD4};
  uint8_t fw_[5] = {0x39, 0x02, 0x00, 0x34, 0x00};  // number, release, build hi/lo, (unused)
  uint8_t bl_[2] = {0x02, 0x07};
  std::map<uint8_t, PairedDevice> devices_;
  int dropReplays_ = 0;
};

// Polls a condition (bounded by real time) without sleeping a fixed time.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace enginetest
