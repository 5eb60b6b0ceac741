// The command channel of one receiver: its vendor collections (up to three slots, filled in
// arrival order), a reader thread per collection, a dispatcher thread for notifications, and
// the one command in flight.
//
// Commands take turns with every other program on the machine through a named mutex per
// receiver. Other programs read the same collections, so a copy of their answer to an
// identical command can reach us almost at once; an answer faster than the contention
// threshold is therefore held back while we wait a little for a second one ("contention").
//
// Byte layout of a register command: [report id, device index, sub-id, address, payload...];
// of a feature call: [report id, device index, feature index, function << 4 | software id,
// parameters...]. Device index 0xFF is the receiver itself, 1 to 6 a paired device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/signal.h"
#include "engine/timing.h"
#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/sync.h"

namespace engine {

inline constexpr uint8_t kReceiverIndex = 0xFF;
inline constexpr uint8_t kSubSetShort = 0x80;
inline constexpr uint8_t kSubGetShort = 0x81;
inline constexpr uint8_t kSubSetLong = 0x82;
inline constexpr uint8_t kSubGetLong = 0x83;
inline constexpr uint8_t kSubError = 0x8F;
inline constexpr uint8_t kSubFeatureError = 0xFF;
inline constexpr uint8_t kSoftwareId = 2;
inline constexpr size_t kMaxCollections = 3;

// The cross-process lock of the receiver whose collections share `parentKey`: every
// program that talks to the receiver takes it around a command and its answer.
std::string QrpMutexName(const std::string& parentKey);

class CQRPDevice {
 public:
  // Called on the dispatcher thread with every notification (sub-id below 0x80) in order.
  using NotificationHandler = std::function<void(const std::vector<uint8_t>& report)>;
  // Called on a reader thread when its collection's device is no longer connected.
  using DisconnectHandler = std::function<void(const std::string& path)>;

  struct CollectionInfo {
    std::string parentKey;  // the USB device the collection belongs to
    std::string path;       // the collection's own path: its "file handle" key
    uint16_t usage = 0;     // on the vendor page: 1 short reports, 2 long reports
    uint8_t reportId = 0xFF;
    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
  };

  // `ending`, when given, is set when the engine ends: from then on no command waits.
  CQRPDevice(const Timing& timing, NotificationHandler onNotification,
             DisconnectHandler onDisconnect, Signal* ending = nullptr);
  ~CQRPDevice();  // stops the channel and closes every collection
  CQRPDevice(const CQRPDevice&) = delete;
  CQRPDevice& operator=(const CQRPDevice&) = delete;

  // Puts an open collection into the first free slot; false when all are taken or its usage
  // is not one the channel can use (the device is closed then).
  bool AddCollection(std::unique_ptr<platform::hid::Device> device, const CollectionInfo& info);
  // Bit n set: slot n holds an open collection.
  uint32_t CollectionsPresent() const;
  bool HasReportId(uint8_t reportId) const;
  bool OwnsDeviceKey(const std::string& key) const;  // the parent key of a collection
  bool OwnsPath(const std::string& path) const;
  std::string ParentKey() const;  // of the first collection
  CollectionInfo Collection(size_t slot) const;

  // Starts the readers and the dispatcher. The cross-process lock is named after the
  // receiver's USB device.
  bool Start();
  // Stops and joins every thread; a command still waiting ends.
  void Stop();
  bool Started() const { return started_; }

  // One command on the collection in `slot`; `response`, when given, receives the whole
  // answer report. Returns a status code of qrp_status.h.
  int SendCommand(size_t slot, std::vector<uint8_t> request, std::vector<uint8_t>* response,
                  int compareCount);

  // Register commands. A 3-byte payload goes in a short report, a 16-byte one in a long one.
  int SetRegister(uint8_t index, uint8_t address, const uint8_t* payload, size_t length);
  // `payload` receives `expectedLength` bytes of the answer (fewer if the answer is shorter).
  int GetRegister(uint8_t index, uint8_t address, size_t expectedLength,
                  const std::array<uint8_t, 3>& params, std::vector<uint8_t>& payload);
  // A single feature-protocol call to a paired device; `result` gets the 16 bytes after the
  // answer's header.
  int FeatureCall(uint8_t index, uint8_t featureIndex, uint8_t function,
                  const std::array<uint8_t, 16>& params, std::array<uint8_t, 16>& result);
  // A wireless update packet: long set of register 0xE2; `status` gets the answer's three
  // payload bytes.
  int LongCommandWrite(uint8_t index, const std::array<uint8_t, 16>& packet,
                       std::array<uint8_t, 3>& status);

  // The link-lost signal of the paired device with that index (1 to 6): a command to it ends
  // with -9 when it is set. nullptr forgets it.
  void SetLinkLossSignal(uint8_t index, std::shared_ptr<Signal> signal);

  // For tests and logs.
  std::string MutexName() const;
  int ContentionThresholdTenths() const { return threshold_; }
  std::chrono::milliseconds MutexWaitLimit() const { return std::chrono::milliseconds(mutexWait_); }

 private:
  struct Slot;
  struct Flight;

  void ReaderLoop(Slot* slot);
  void DispatcherLoop();
  void Deliver(const std::vector<uint8_t>& report);
  bool Match(const std::vector<uint8_t>& report);
  Slot* SlotByOutputLength(size_t length) const;
  int SendOnce(Slot* slot, std::vector<uint8_t>& request, std::vector<uint8_t>* response,
               int compareCount);

  const Timing timing_;
  NotificationHandler onNotification_;
  DisconnectHandler onDisconnect_;

  mutable std::mutex slotsMutex_;
  std::array<std::unique_ptr<Slot>, kMaxCollections> slots_;

  Signal* const ending_;  // the engine's end (manual reset; only waited on)
  std::atomic<bool> started_{false};
  platform::Event stopEvent_{true};  // ends HID reads and lock waits
  Signal stopSignal_{true};          // ends clock waits
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::string mutexName_;
  std::atomic<int64_t> mutexWait_;  // milliseconds; grows after each lock time-out
  std::atomic<int> threshold_;
  std::thread dispatcher_;

  // The command in flight, shared with the readers.
  std::mutex flightMutex_;
  std::unique_ptr<Flight> flight_;
  Signal responseSignal_{false};

  std::mutex linkMutex_;
  std::map<uint8_t, std::shared_ptr<Signal>> linkLoss_;

  std::mutex queueMutex_;
  std::vector<std::vector<uint8_t>> queue_;
  Signal queueSignal_{false};
};

}  // namespace engine
