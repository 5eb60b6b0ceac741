/*
 * Presents one bootloader-mode HID collection as an engine device. A reader thread, started by
 * Start(), queues incoming input reports, and Transfer() or Receive() take them one at a time
 * under a single transfer lock. The reader and the callers share the queue, the disconnected flag
 * and the input signal under inputMutex_. StopReader(), called by PrepareDelete() and the
 * destructor, ends the reader before the handle is closed.
 */
#include "engine/hid_device.h"

#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/notification_window.h"
#include "engine/text.h"
#include "platform/clock.h"

namespace engine {

namespace {
constexpr size_t kInputBacklog = 64;
}

CHidDevice::CHidDevice(Engine& engine, const platform::hid::CollectionInfo& info,
                       std::unique_ptr<platform::hid::Device> device,
                       const platform::hid::Caps& caps)
    : CDevice(engine),
      instanceId_(info.instanceId),
      path_(info.path),
      device_(std::move(device)),
      outputLength_(caps.outputReportByteLength),
      inputLength_(caps.inputReportByteLength) {
  const auto ids = caps.outputReportIds();
  // Reports go out with the first output report id the collection declares, or 0 when it declares
  // none.
  reportId_ = ids.empty() ? 0 : ids.front();
  const int number = engine.NextNameNumber(NameFamily::Bootloader);
  const uint16_t vid = info.attributes.vendorId, pid = info.attributes.productId;
  UpdateInfo([&](ROVA_DEVICE_INFO& r) {
    r.DevType = ROVA_DEVTYPE_BOOTLOADER;
    r.RadioType = 4;
    r.RadioStatus = ROVA_IDLE;
    r.Battery = 1;
    r.Flags = 0;
    // Vendor id above product id: 0x1234 and 0x5678 give 0x12345678.
    r.ModelID = static_cast<uint32_t>(vid) << 16 | pid;
    setRecordText(r.Name, format("Tessel receiver [%d] (DFU mode)", number));
  });
}

CHidDevice::~CHidDevice() {
  StopReader();
  if (device_) device_->close();
}

void CHidDevice::Start() {
  if (!reader_.joinable()) reader_ = std::thread([this] { ReaderLoop(); });
  CDevice::Start();
}

void CHidDevice::PrepareDelete() {
  StopReader();
}

void CHidDevice::StopReader() {
  // stopEvent_ is handed to the platform read; stopSignal_ ends any wait in ReceiveLocked().
  stopEvent_.set();
  stopSignal_.set();
  if (reader_.joinable()) {
    // A thread cannot join itself (std::thread reports it as a deadlock), so a stop that comes
    // from the reader thread detaches it instead.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void CHidDevice::ReaderLoop() {
  std::vector<uint8_t> report;
  for (;;) {
    const uint32_t e = device_->read(report, std::chrono::milliseconds(-1), &stopEvent_);
    if (e == platform::hid::kErrorSuccess) {
      std::lock_guard lock(inputMutex_);
      // At most 64 reports wait; further ones are dropped, but waiters are still woken.
      if (input_.size() < kInputBacklog) input_.push_back(report);
      inputSignal_.set();
      continue;
    }
    // An aborted read ends the loop without marking a disconnect; every other error is final.
    if (e == platform::hid::kErrorOperationAborted) return;
    {
      std::lock_guard lock(inputMutex_);
      disconnected_ = true;
      inputSignal_.set();
    }
    if (e == platform::hid::kErrorDeviceNotConnected) {
      engine_.Window().PostHandleRemoved(path_);
    } else {
      Log(kLogError, "Bootloader device read failed [%u]", e);
    }
    return;
  }
}

ROVASTATUS CHidDevice::GetRegister(uint8_t, size_t, const std::array<uint8_t, 3>&,
                                   std::vector<uint8_t>&, int* raw) {
  if (raw != nullptr) *raw = 0;
  return ROVA_NOT_SUPPORTED;
}

ROVASTATUS CHidDevice::SetRegister(uint8_t, const std::vector<uint8_t>&, int* raw) {
  if (raw != nullptr) *raw = 0;
  return ROVA_NOT_SUPPORTED;
}

bool CHidDevice::OwnsKey(KeyMode mode, const std::string& key) const {
  // Device keys match the instance id, all others the collection path.
  return mode == KeyMode::Device ? key == instanceId_ : key == path_;
}

size_t CHidDevice::QueuedInput() const {
  std::lock_guard lock(inputMutex_);
  return input_.size();
}

uint32_t CHidDevice::Transfer(const std::vector<uint8_t>& output, std::vector<uint8_t>& input,
                              std::chrono::milliseconds timeout, Signal* abort) {
  std::lock_guard transfer(transferMutex_);
  {
    std::lock_guard lock(inputMutex_);
    // Clearing and resetting under the lock the reader pushes under means a report arriving after
    // this point still sets the signal.
    if (disconnected_) return platform::hid::kErrorDeviceNotConnected;
    input_.clear();  // late answers of earlier commands
    inputSignal_.reset();
  }
  std::vector<uint8_t> report(output);
  // resize also cuts a longer output to the report length, and the caller's byte 0 is replaced by
  // the report id.
  report.resize(outputLength_, 0);
  if (!report.empty()) report[0] = reportId_;
  const uint32_t written = device_->write(report, engine_.timing().writeWait);
  if (written != platform::hid::kErrorSuccess) return written;
  return ReceiveLocked(input, timeout, abort);
}

uint32_t CHidDevice::Receive(std::vector<uint8_t>& input, std::chrono::milliseconds timeout,
                             Signal* abort) {
  std::lock_guard transfer(transferMutex_);
  return ReceiveLocked(input, timeout, abort);
}

uint32_t CHidDevice::ReceiveLocked(std::vector<uint8_t>& input, std::chrono::milliseconds timeout,
                                   Signal* abort) {
  // One deadline for the whole call, so wake-ups that find no report do not extend it.
  const auto deadline = platform::clock().now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(inputMutex_);
      // Queued reports are handed out before a disconnect is reported, so answers read before the
      // device went away still arrive.
      if (!input_.empty()) {
        input = std::move(input_.front());
        input_.pop_front();
        return platform::hid::kErrorSuccess;
      }
      if (disconnected_) return platform::hid::kErrorDeviceNotConnected;
    }
    const auto left = deadline - platform::clock().now();
    if (left.count() <= 0) return platform::hid::kErrorTimeout;
    // Rounded up: a wait must never end before the deadline it is for.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    // Indices: 0 stop, 1 abort, 2 input; only input loops back to take the report.
    const auto which = WaitAny({&stopSignal_, abort, &inputSignal_}, wait);
    if (!which) return platform::hid::kErrorTimeout;
    if (*which != 2) return platform::hid::kErrorOperationAborted;
  }
}

}  // namespace engine
