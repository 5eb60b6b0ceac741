/*
 * Drives one receiver over up to kMaxCollections HID collections, each with its own reader thread.
 * A report read first goes to Match against the single command in flight; one that answers nothing
 * and has byte 2 below 0x80 is queued, at most 100 deep, for one dispatcher thread that passes it
 * to onNotification_. Start must succeed before any command: it opens the cross-process named
 * mutex and starts the threads, and Stop signals, joins and clears them. Each command holds the
 * named mutex for one write and its answer, with retries for silence or a busy device.
 */
#include "engine/qrp_channel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "engine/engine_log.h"
#include "engine/qrp_status.h"
#include "engine/text.h"

namespace engine {

namespace {

// Deliver drops notifications silently while this many are already waiting.
constexpr size_t kQueueCapacity = 100;

// Contention thresholds are kept in tenths of a millisecond: 2.35 ms is 2350 microseconds, giving
// 23.
int64_t tenthsOfMs(platform::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 100;
}

// Pads with 00 past the report's end; {0x10, 0x01} with a count of 3 gives "10 01 00".
std::string firstBytes(const std::vector<uint8_t>& report, size_t count) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02X", i < report.size() ? report[i] : 0);
    if (i > 0) out.push_back(' ');
    out += b;
  }
  return out;
}

}  // namespace

// setSub and getSub are chosen by the collection's usage in AddCollection; the reader thread holds
// a raw pointer to its slot, so Stop joins every reader before the destructor closes the devices.
struct CQRPDevice::Slot {
  CollectionInfo info;
  std::unique_ptr<platform::hid::Device> device;
  uint8_t setSub = 0;
  uint8_t getSub = 0;
  std::thread reader;
};

// The command in flight. Readers fill in the answer under flightMutex_; the caller reads it
// after the response signal, also under the mutex, and removes the record before it returns,
// so a late answer never reaches a caller that has gone.
struct CQRPDevice::Flight {
  std::vector<uint8_t> request;
  // How many bytes after the first two an answer must repeat from the request to match it.
  int compareCount = 0;
  std::vector<uint8_t> response;
  // 0 for a matching answer, the device's code for an error report, or qrp::kChannelStopped when a
  // reader ended.
  int errorByte = 0;
  // When the answer arrived; SendOnce compares it with the send time to detect contention.
  platform::Clock::time_point received{};
};

// mutexWait_ grows after named-mutex time-outs and threshold_ shrinks after contention false
// positives, so both start from the timing values and then adapt per channel.
CQRPDevice::CQRPDevice(const Timing& timing, NotificationHandler onNotification,
                       DisconnectHandler onDisconnect, Signal* ending)
    : timing_(timing),
      onNotification_(std::move(onNotification)),
      onDisconnect_(std::move(onDisconnect)),
      ending_(ending),
      mutexWait_(timing.mutexWait.count()),
      threshold_(timing.contentionThresholdTenths) {}

CQRPDevice::~CQRPDevice() {
  // Stopping first ends the readers' blocking reads before their devices are closed.
  Stop();
  std::lock_guard lock(slotsMutex_);
  for (auto& slot : slots_) {
    if (slot && slot->device) slot->device->close();
  }
}

bool CQRPDevice::AddCollection(std::unique_ptr<platform::hid::Device> device,
                               const CollectionInfo& info) {
  auto slot = std::make_unique<Slot>();
  // Only usage 1 (short reports) and 2 (long reports) are supported; for any other, the device is
  // released with the discarded slot.
  if (info.usage == 1) {
    slot->setSub = kSubSetShort;
    slot->getSub = kSubGetShort;
  } else if (info.usage == 2) {
    slot->setSub = kSubSetLong;
    slot->getSub = kSubGetLong;
  } else {
    Log(kLogError, "Unknown QRP Usage [%x]. Collection cannot be used.", info.usage);
    return false;
  }
  Log(kLogVerbose, "m_ulInputLength: 0X%x m_ulOutputLength: 0X%x", info.inputLength,
      info.outputLength);
  slot->info = info;
  slot->device = std::move(device);
  std::lock_guard lock(slotsMutex_);
  // Takes the first free slot; when every slot is full it returns false and the device goes with
  // the slot. A channel already started gets its reader at once.
  for (auto& s : slots_) {
    if (s) continue;
    s = std::move(slot);
    if (started_) {
      Slot* raw = s.get();
      raw->reader = std::thread([this, raw] { ReaderLoop(raw); });
    }
    return true;
  }
  return false;
}

uint32_t CQRPDevice::CollectionsPresent() const {
  std::lock_guard lock(slotsMutex_);
  uint32_t bits = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    // Bit i marks slot i as occupied; slots 0 and 2 give 0b101, that is 5.
    if (slots_[i]) bits |= 1u << i;
  }
  return bits;
}

bool CQRPDevice::HasReportId(uint8_t reportId) const {
  std::lock_guard lock(slotsMutex_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& s) { return s && s->info.reportId == reportId; });
}

bool CQRPDevice::OwnsDeviceKey(const std::string& key) const {
  std::lock_guard lock(slotsMutex_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& s) { return s && s->info.parentKey == key; });
}

bool CQRPDevice::OwnsPath(const std::string& path) const {
  std::lock_guard lock(slotsMutex_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& s) { return s && s->info.path == path; });
}

std::string CQRPDevice::ParentKey() const {
  std::lock_guard lock(slotsMutex_);
  for (const auto& s : slots_) {
    // With no collection the key is empty, and Start then names the mutex "Global\QRP" alone.
    if (s) return s->info.parentKey;
  }
  return {};
}

CQRPDevice::CollectionInfo CQRPDevice::Collection(size_t slot) const {
  std::lock_guard lock(slotsMutex_);
  return slot < slots_.size() && slots_[slot] ? slots_[slot]->info : CollectionInfo{};
}

// The name must be the same in every process that talks to this receiver. Collection paths
// carry a plug number of this process, so the lock is named after the USB device all the
// receiver's collections share. Long names are hashed by the platform.
std::string QrpMutexName(const std::string& parentKey) {
  // Only letters and digits survive, upper-cased: a parent key "usb#ab_12c" gives
  // "Global\QRPUSBAB12C".
  std::string name = "Global\\QRP";
  for (char c : parentKey) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return name;
}

std::string CQRPDevice::MutexName() const {
  return mutexName_;
}

bool CQRPDevice::Start() {
  if (started_) return true;
  const std::string name = QrpMutexName(ParentKey());
  mutexName_ = name;
  // The mutex is opened before any thread starts, so a failure leaves the channel stopped with no
  // threads running.
  mutex_ = platform::NamedMutex::open(name);
  if (!mutex_) {
    Log(kLogError, "Unable to create the QRP mutex '%s'. Reason[%d]", name.c_str(), errno);
    return false;
  }
  // Resetting both stop signals lets a channel stopped earlier start again without its threads
  // ending at once.
  stopEvent_.reset();
  stopSignal_.reset();
  started_ = true;
  {
    std::lock_guard lock(slotsMutex_);
    for (auto& s : slots_) {
      if (!s) continue;
      Slot* raw = s.get();
      raw->reader = std::thread([this, raw] { ReaderLoop(raw); });
    }
  }
  dispatcher_ = std::thread([this] { DispatcherLoop(); });
  return true;
}

void CQRPDevice::Stop() {
  // The exchange lets only the first of several callers do the stopping.
  if (!started_.exchange(false)) return;
  stopEvent_.set();
  stopSignal_.set();
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(slotsMutex_);
    for (auto& s : slots_) {
      // Threads are moved out under the lock and joined outside it, so slotsMutex_ is not held
      // while waiting for them.
      if (s && s->reader.joinable()) readers.push_back(std::move(s->reader));
    }
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : readers) {
    if (t.get_id() == self) {
      t.detach();  // cannot happen through the engine's own paths; never join oneself
    } else {
      t.join();
    }
  }
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == self) {
      dispatcher_.detach();
    } else {
      dispatcher_.join();
    }
  }
  // The queue is cleared only after the dispatcher has ended, so no report is handed on
  // afterwards.
  std::lock_guard lock(queueMutex_);
  queue_.clear();
}

void CQRPDevice::SetLinkLossSignal(uint8_t index, std::shared_ptr<Signal> signal) {
  std::lock_guard lock(linkMutex_);
  // A null signal removes the index's link-loss signal.
  if (signal) {
    linkLoss_[index] = std::move(signal);
  } else {
    linkLoss_.erase(index);
  }
}

// ---- Readers and dispatcher ----

void CQRPDevice::ReaderLoop(Slot* slot) {
  std::vector<uint8_t> report;
  for (;;) {
    // No time-out: the read returns only with a report, an error, or an abort by stopEvent_.
    const uint32_t e = slot->device->read(report, std::chrono::milliseconds(-1), &stopEvent_);
    if (e == platform::hid::kErrorSuccess) {
      Deliver(report);
      continue;
    }
    // Stop aborts the read through stopEvent_.
    if (e == platform::hid::kErrorOperationAborted) break;
    if (e == platform::hid::kErrorDeviceNotConnected) {
      if (onDisconnect_) onDisconnect_(slot->info.path);
      break;
    }
    // This collection is read no more; the others still carry answers, so a command in
    // flight keeps waiting for its own (or times out as usual).
    Log(kLogError, " QRPThread pCol Error detected [%u]", e);
    // Returning here skips the completion below, unlike a stop or a disconnect.
    return;
  }
  // The channel stops or its device is gone: a command still waiting would wait in vain.
  std::lock_guard lock(flightMutex_);
  if (flight_) {
    // SendOnce accepts qrp::kChannelStopped at once, bypassing the contention check, and returns
    // it as the command's result.
    flight_->errorByte = qrp::kChannelStopped;
    flight_->received = platform::clock().now();
    responseSignal_.set();
  }
}

void CQRPDevice::Deliver(const std::vector<uint8_t>& report) {
  if (Match(report)) return;
  // A report that answers no command is queued only if it has at least 3 bytes and byte 2 is below
  // 0x80; others are dropped.
  if (report.size() < 3 || report[2] >= 0x80) return;
  std::lock_guard lock(queueMutex_);
  if (queue_.size() >= kQueueCapacity) return;
  queue_.push_back(report);
  // The signal is set only when the queue turns non-empty; the dispatcher empties the whole queue
  // on each wake.
  if (queue_.size() == 1) queueSignal_.set();
}

bool CQRPDevice::Match(const std::vector<uint8_t>& report) {
  std::lock_guard lock(flightMutex_);
  if (!flight_ || report.size() < 2) return false;
  Flight& f = *flight_;
  // Byte 1 must name the same device index as the request; with compareCount 2, bytes 2 and 3 (sub
  // id and address) must then also be repeated.
  if (report[1] != f.request[1]) return false;
  const size_t n = static_cast<size_t>(f.compareCount);
  // Both lengths are checked so that a short report cannot match or be read past its end.
  const bool same = report.size() >= 2 + n && f.request.size() >= 2 + n &&
                    std::equal(report.begin() + 2, report.begin() + 2 + static_cast<long>(n),
                               f.request.begin() + 2);
  if (same) {
    f.errorByte = 0;
  } else if (report.size() >= 6 && (report[2] == kSubError || report[2] == kSubFeatureError) &&
             report[3] == f.request[2] && report[4] == f.request[3]) {
    // 0x8F answers a register command, 0xFF a feature call: both name the failed command's
    // bytes 2 and 3 and carry the device's error code after them.
    f.errorByte = report[5];
  } else {
    return false;
  }
  f.received = platform::clock().now();
  f.response = report;
  responseSignal_.set();
  return true;
}

void CQRPDevice::DispatcherLoop() {
  for (;;) {
    const auto which = WaitAny({&stopSignal_, &queueSignal_});
    // Index 0 is the stop signal; a wait that yields no index also ends the loop.
    if (!which || *which == 0) return;
    for (;;) {
      std::vector<uint8_t> report;
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) break;
        report = std::move(queue_.front());
        queue_.erase(queue_.begin());
      }
      // Stop is checked for each report, so a long backlog does not delay it.
      if (stopSignal_.isSet()) return;
      if (onNotification_) onNotification_(report);
    }
  }
}

// ---- Commands ----

CQRPDevice::Slot* CQRPDevice::SlotByOutputLength(size_t length) const {
  // Callers must hold slotsMutex_; GetRegister calls this under its lock.
  for (const auto& s : slots_) {
    if (s && s->info.outputLength == length) return s.get();
  }
  return nullptr;
}

int CQRPDevice::SendCommand(size_t slotIndex, std::vector<uint8_t> request,
                            std::vector<uint8_t>* response, int compareCount) {
  Slot* slot;
  {
    std::lock_guard lock(slotsMutex_);
    slot = slotIndex < slots_.size() ? slots_[slotIndex].get() : nullptr;
  }
  // An empty or out-of-range slot index fails before anything is sent.
  if (slot == nullptr) return qrp::kErrCollection;
  Log(kLogTrace, " SendCommand Entry!!!");
  const int result = SendOnce(slot, request, response, compareCount);
  Log(kLogTrace, "SendCommand exit with status %d!!!", result);
  return result;
}

int CQRPDevice::SendOnce(Slot* slot, std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                         int compareCount) {
  // Bytes 0 to 3 of the request are filled in or compared below, hence the minimum of 4.
  if (!started_ || !mutex_) return qrp::kErrDeviceStopping;
  if (request.size() < 4) return qrp::kErrUnknown;
  int result = qrp::kErrUnknown;
  int retries = 0;
  std::chrono::milliseconds responseWait = timing_.responseWait;

  // Each pass holds the named mutex for one send and its answer; retry is set only for silence or
  // a busy device, and each retry takes the mutex anew.
  for (;;) {
    bool retry = false;
    // Once the engine ends nothing more is sent: a receiver that stopped answering would
    // hold its end for every retry of every command.
    if (ending_ != nullptr && ending_->isSet()) return qrp::kErrDeviceStopping;
    // Abandoned counts as acquired. A time-out returns at once but lengthens the next wait by
    // mutexWaitStep while below mutexWaitGrowthEnd: with 100, step 50 and end 200, the waits run
    // 150, 200, then stay at 200.
    switch (mutex_->lock(std::chrono::milliseconds(mutexWait_), &stopEvent_)) {
      case platform::NamedMutex::WaitResult::Acquired:
      case platform::NamedMutex::WaitResult::Abandoned:
        break;
      case platform::NamedMutex::WaitResult::Stopped:
        Log(kLogVerbose, " Stopping.");
        return qrp::kErrDeviceStopping;
      case platform::NamedMutex::WaitResult::Timeout:
        if (mutexWait_ < timing_.mutexWaitGrowthEnd.count()) {
          mutexWait_ += timing_.mutexWaitStep.count();
        }
        Log(kLogError, " ERROR Timeout.");
        return qrp::kErrContention;
      case platform::NamedMutex::WaitResult::Failed:
        Log(kLogError, " Mutex acquire failed. 0x%X(%d)", 0xFFFFFFFFu, errno);
        return qrp::kErrUnknown;
    }

    // Byte 0 is always overwritten with the collection's report id; only device indexes 1 to 6 can
    // have a link-loss signal.
    request[0] = slot->info.reportId;
    std::shared_ptr<Signal> linkLost;
    if (request[1] >= 1 && request[1] <= 6) {
      std::lock_guard lock(linkMutex_);
      auto it = linkLoss_.find(request[1]);
      if (it != linkLoss_.end()) linkLost = it->second;
    }
    {
      std::lock_guard lock(flightMutex_);
      // The flight is published and the response signal reset before the write, so an answer read
      // right after the write can already match.
      flight_ = std::make_unique<Flight>();
      flight_->request = request;
      flight_->compareCount = compareCount;
      responseSignal_.reset();
    }

    const auto sent = platform::clock().now();
    if (LogWants(kLogTrace)) {
      std::vector<uint8_t> b(request);
      b.resize(std::max<size_t>(b.size(), 16), 0);
      Log(kLogTrace,
          " Writing 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x 0X%x "
          "0X%x",
          b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
          b[14], b[15]);
    }
    bool written = false;
    // At most three writes; after the first, an ending engine stops further attempts.
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
      if (attempt > 0 && ending_ != nullptr && ending_->isSet()) break;  // no more tries
      const uint32_t e = slot->device->write(request, timing_.writeWait);
      written = e == platform::hid::kErrorSuccess;
      if (!written) Log(kLogError, " Write failed [%u]", e);
    }

    bool accepted = false;
    if (!written) {
      result = qrp::kErrIoFailed;
    } else if (responseWait.count() == 0) {
      result = qrp::kSuccess;
    } else {
      bool contention = false;
      for (;;) {
        // WaitAny gives the index in this list: 0 stop, 1 response, 2 link loss, 3 ending, or no
        // index on time-out.
        const auto which =
            WaitAny({&stopSignal_, &responseSignal_, linkLost.get(), ending_}, responseWait);
        // After a too-early answer, stopping still uses that answer; otherwise stopping counts as
        // removal.
        if (which == 0u || which == 3u) {
          if (contention) {
            accepted = true;
          } else {
            result = qrp::kErrDeviceRemoval;
          }
          break;
        }
        if (which == 2u) {
          result = qrp::kErrLinkLoss;
          break;
        }
        if (which == 1u) {
          if (contention) {
            Log(kLogVerbose, "Contention problem properly detected and fixed");
            accepted = true;
            break;
          }
          platform::Clock::time_point received;
          std::vector<uint8_t> answer;
          int errorByte;
          {
            std::lock_guard lock(flightMutex_);
            received = flight_->received;
            answer = flight_->response;
            errorByte = flight_->errorByte;
          }
          // With the performance counter on, an answer arriving sooner than threshold_ after
          // sending is not taken at once: the wait goes on for contentionWait. With threshold 20,
          // an answer after 1.2 ms gives 12, below 20, so contention is assumed.
          const int64_t elapsed = tenthsOfMs(received - sent);
          if (!timing_.performanceCounter || errorByte == qrp::kChannelStopped ||
              elapsed >= threshold_) {
            accepted = true;
            break;
          }
          contention = true;
          responseWait = timing_.contentionWait;
          if (errorByte != 0) {
            Log(kLogWarning, "Contention Error ( %d ms (x10) - Command %s - Error %02X )",
                static_cast<int>(elapsed), firstBytes(request, 7).c_str(), errorByte);
          } else {
            Log(kLogWarning, "Contention Error ( %d ms (x10) - Command %s - Response %s)",
                static_cast<int>(elapsed), firstBytes(request, 7).c_str(),
                firstBytes(answer, 7).c_str());
          }
          continue;
        }
        // Time-out.
        if (contention) {
          const int t = threshold_;
          Log(kLogWarning,
              "Qorp contention false positive error detected (Idx:0x%02X. Threshold:%d.%d ms).",
              request[1], t / 10, t % 10);
          Log(kLogWarning, "The command was successful. We can use the response we already got");
          if (t > timing_.contentionThresholdFloor) threshold_ = t - 1;
          accepted = true;
          break;
        }
        Log(kLogWarning, " Device doesn't respond!! Current retry count: %d", retries);
        // Silence is retried while retries stays below timing_.retries; busy retries below share
        // the same count.
        if (retries < timing_.retries) {
          ++retries;
          retry = true;
        } else {
          result = qrp::kErrNotResponding;
        }
        break;
      }
    }

    if (accepted) {
      std::lock_guard lock(flightMutex_);
      // An accepted result is the flight's errorByte; the answer is copied only when it is 0.
      result = flight_->errorByte;
      if (result == 0 && response != nullptr) *response = flight_->response;
    }
    // During the delay, a stop or an ending engine turns the result into qrp::kErrDeviceStopping.
    if (accepted && result == qrp::kErrBusy && retries < timing_.retries) {
      // The turn is kept while waiting, as another program would only find the device busy.
      Log(kLogTrace, " Device busy, retry %d in %d ms", retries + 1,
          static_cast<int>(timing_.busyRetryDelay.count()));
      if (WaitAny({&stopSignal_, ending_}, timing_.busyRetryDelay)) {
        result = qrp::kErrDeviceStopping;
      } else {
        ++retries;
        retry = true;
      }
    }

    {
      // Removing the flight before unlocking makes a late answer fail Match; Deliver may then
      // queue it as a notification.
      std::lock_guard lock(flightMutex_);
      flight_.reset();
    }
    if (!mutex_->unlock()) Log(kLogError, "QRP mutex released by a thread that does not hold it");
    if (!retry) return result;
  }
}

// Uses the first collection whose output length is the payload plus 4: a 3-byte payload needs a
// 7-byte report laid out as report id, index, set sub id, address, payload. The sub id and address
// must be repeated in the answer.
int CQRPDevice::SetRegister(uint8_t index, uint8_t address, const uint8_t* payload, size_t length) {
  size_t slotIndex = kMaxCollections;
  std::vector<uint8_t> request;
  {
    std::lock_guard lock(slotsMutex_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] && slots_[i]->info.outputLength == length + 4) {
        slotIndex = i;
        request.assign(slots_[i]->info.outputLength, 0);
        request[2] = slots_[i]->setSub;
        break;
      }
    }
  }
  if (slotIndex == kMaxCollections) return qrp::kErrCollection;
  request[1] = index;
  request[3] = address;
  std::copy_n(payload, length, request.begin() + 4);
  return SendCommand(slotIndex, std::move(request), nullptr, 2);
}

// The request always goes out on slot 0, but it carries the get sub id of the collection sized for
// the expected answer, expectedLength plus 4. It is at least 7 bytes to hold the three parameters.
int CQRPDevice::GetRegister(uint8_t index, uint8_t address, size_t expectedLength,
                            const std::array<uint8_t, 3>& params, std::vector<uint8_t>& payload) {
  std::vector<uint8_t> request;
  {
    std::lock_guard lock(slotsMutex_);
    if (!slots_[0]) return qrp::kErrCollection;
    const Slot* answerSlot = SlotByOutputLength(expectedLength + 4);
    if (answerSlot == nullptr) return qrp::kErrCollection;
    request.assign(std::max<size_t>(slots_[0]->info.outputLength, 7), 0);
    request[2] = answerSlot->getSub;
  }
  request[1] = index;
  request[3] = address;
  std::copy(params.begin(), params.end(), request.begin() + 4);
  // Each leading non-zero parameter is compared as well, capped at 2 plus expectedLength: params
  // {0x10, 0x20, 0} with expectedLength 3 give min(4, 5), that is 4.
  int compare = 2;
  for (uint8_t p : params) {
    if (p == 0) break;
    ++compare;
  }
  compare = std::min(compare, 2 + static_cast<int>(expectedLength));
  std::vector<uint8_t> answer;
  const int result = SendCommand(0, std::move(request), &answer, compare);
  if (result == qrp::kSuccess) {
    // The payload is cut to what the answer holds past byte 4.
    const size_t available = answer.size() > 4 ? answer.size() - 4 : 0;
    payload.assign(answer.begin() + 4,
                   answer.begin() + 4 + static_cast<long>(std::min(expectedLength, available)));
  }
  return result;
}

int CQRPDevice::FeatureCall(uint8_t index, uint8_t featureIndex, uint8_t function,
                            const std::array<uint8_t, 16>& params,
                            std::array<uint8_t, 16>& result) {
  std::vector<uint8_t> request;
  {
    std::lock_guard lock(slotsMutex_);
    if (!slots_[0]) return qrp::kErrCollection;
    request.assign(std::max<size_t>(slots_[0]->info.outputLength, 4), 0);
  }
  request[1] = index;
  request[2] = featureIndex;
  // The function goes into the high four bits, OR'd with kSoftwareId; the answer must repeat this
  // byte and the feature index.
  request[3] = static_cast<uint8_t>((function << 4) | kSoftwareId);
  // Parameters that do not fit slot 0's output length are dropped.
  for (size_t i = 4; i < request.size() && i - 4 < params.size(); ++i) request[i] = params[i - 4];
  std::vector<uint8_t> answer;
  const int status = SendCommand(0, std::move(request), &answer, 2);
  // On any failure the result stays all zeros.
  result.fill(0);
  if (status == qrp::kSuccess) {
    for (size_t i = 4; i < answer.size() && i - 4 < result.size(); ++i) result[i - 4] = answer[i];
  }
  return status;
}

int CQRPDevice::LongCommandWrite(uint8_t index, const std::array<uint8_t, 16>& packet,
                                 std::array<uint8_t, 3>& status) {
  size_t slotIndex = kMaxCollections;
  std::vector<uint8_t> request;
  {
    std::lock_guard lock(slotsMutex_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      // Only a collection with 20-byte output reports can carry the 16-byte packet.
      if (slots_[i] && slots_[i]->info.outputLength == 20) {
        slotIndex = i;
        request.assign(20, 0);
        request[2] = slots_[i]->setSub;
        break;
      }
    }
  }
  if (slotIndex == kMaxCollections) return qrp::kErrCollection;
  request[1] = index;
  request[3] = 0xE2;
  std::copy(packet.begin(), packet.end(), request.begin() + 4);
  std::vector<uint8_t> answer;
  // A compare count of 1 requires only the sub id to be repeated, not the fixed address byte.
  const int result = SendCommand(slotIndex, std::move(request), &answer, 1);
  status.fill(0);
  if (result == qrp::kSuccess) {
    for (size_t i = 4; i < answer.size() && i - 4 < status.size(); ++i) status[i - 4] = answer[i];
  }
  return result;
}

}  // namespace engine
