// A device in bootloader mode, reached as a plain HID collection (usage page 0xFFB0). The
// receiver's bootloader protocol talks to it one report pair at a time with Transfer().
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/signal.h"
#include "platform/hid.h"
#include "platform/sync.h"

namespace engine {

class CHidDevice final : public CDevice {
 public:
  CHidDevice(Engine& engine, const platform::hid::CollectionInfo& info,
             std::unique_ptr<platform::hid::Device> device, const platform::hid::Caps& caps);
  ~CHidDevice() override;

  // Starts reading the collection, then announces the device.
  void Start() override;
  void PrepareDelete() override;

  ROVASTATUS GetRegister(uint8_t, size_t, const std::array<uint8_t, 3>&, std::vector<uint8_t>&,
                         int* raw) override;
  ROVASTATUS SetRegister(uint8_t, const std::vector<uint8_t>&, int* raw) override;
  bool OwnsKey(KeyMode mode, const std::string& key) const override;
  // A bootloader tells no version: the record keeps the unknown one.
  ROVASTATUS ReadFirmwareInfo() override { return ROVA_SUCCESS; }

  // Writes `output` (padded to the output report length, the report id put in byte 0) and
  // waits up to `timeout` for the next input report. An answer that arrives after its
  // command timed out is dropped before the next command is written, so it is never taken
  // for that command's answer. Returns a platform error number (kErrorSuccess,
  // kErrorTimeout, kErrorDeviceNotConnected, ...). A set `abort` ends the wait at once
  // with kErrorOperationAborted.
  uint32_t Transfer(const std::vector<uint8_t>& output, std::vector<uint8_t>& input,
                    std::chrono::milliseconds timeout, Signal* abort = nullptr);
  // Waits up to `timeout` for the next input report without writing anything: for the real
  // answer when the one a transfer got was recognised as a late answer to an earlier command.
  uint32_t Receive(std::vector<uint8_t>& input, std::chrono::milliseconds timeout,
                   Signal* abort = nullptr);

  // Input reports read but not yet taken by a transfer.
  size_t QueuedInput() const;

  uint16_t OutputLength() const { return outputLength_; }
  uint16_t InputLength() const { return inputLength_; }
  uint8_t ReportId() const { return reportId_; }
  const std::string& Path() const { return path_; }

 private:
  void ReaderLoop();
  void StopReader();
  uint32_t ReceiveLocked(std::vector<uint8_t>& input, std::chrono::milliseconds timeout,
                         Signal* abort);

  const std::string instanceId_;
  const std::string path_;
  std::unique_ptr<platform::hid::Device> device_;
  uint16_t outputLength_ = 0;
  uint16_t inputLength_ = 0;
  uint8_t reportId_ = 0;

  platform::Event stopEvent_{true};
  Signal stopSignal_{true};
  std::thread reader_;
  std::mutex transferMutex_;  // one transfer at a time
  mutable std::mutex inputMutex_;
  std::deque<std::vector<uint8_t>> input_;
  Signal inputSignal_{false};
  bool disconnected_ = false;  // guarded by inputMutex_
};

}  // namespace engine
