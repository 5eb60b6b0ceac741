/*
 * Implements the receiver bootloader's HID update protocols. Each command is packed into one
 * 33-byte report and sent through Transfer, which pairs it with its answer by the echoed command
 * byte and drops late answers to earlier commands that timed out. A job calls SetPackage to check
 * the records, then Initialize, which sends "ICP" when needed, waits for the bootloader, reads its
 * memory window, keeps the image lines in lines_ and erases. Program then writes lines_, reporting
 * progress and statistics, and Finish starts the firmware, while Abort asks the bootloader to
 * leave. CDFUPureHid erases page by page and writes line by line, with the address-0 line last;
 * CDFUDuckyHid erases the whole window, writes through the RAM buffer in groups and ends with an
 * image check.
 */
#include "engine/dfu_pure_hid.h"

#include <algorithm>
#include <cctype>

#include "engine/dfu_controller.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/hid_device.h"
#include "engine/qrp_status.h"
#include "engine/text.h"
#include "platform/clock.h"
#include "platform/hid.h"

namespace engine {

namespace {

// Report id, command, address high, address low and size take the 5 bytes before the data; with
// the 28 data bytes the header gives, that makes 33.
constexpr size_t kReportSize = 5 + kDataLineCapacity;
// The history of timed-out command bytes holds at most this many; when a ninth arrives, the oldest
// is dropped.
constexpr size_t kUnansweredKept = 8;
constexpr uint8_t kRegisterMode = 0xF0;

// Answers to a one-line write (0x20) other than the acknowledgement.
constexpr uint8_t kLineOutOfRange = 0x21;
constexpr uint8_t kLineVerifyFailed = 0x22;
constexpr uint8_t kLineFirstByteFailed = 0x23;
constexpr uint8_t kLineCrcFailed = 0x24;

// Gives the value of one ASCII hex digit in either case, or -1 for any other byte, which makes
// HexField refuse the whole field.
int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a fixed-width field, most significant digit first: "0034" gives 0x34 (52). A single
// non-hex byte gives std::nullopt, and an empty field gives 0. The callers here read 2 or 4
// digits, so the value always fits.
std::optional<uint32_t> HexField(const uint8_t* text, size_t length) {
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace

// ---- BootFrame ----

BootFrame BootFrame::Make(uint8_t command, uint16_t address, uint8_t size,
                          std::initializer_list<uint8_t> data) {
  BootFrame f;
  f.command = command;
  f.address = address;
  f.size = size;
  // Data bytes past the 28 the frame holds are cut off, and missing ones stay zero because the
  // array is value-initialised.
  std::copy_n(data.begin(), std::min(data.size(), f.data.size()), f.data.begin());
  return f;
}

// Byte 0 stays 0 as the report id, and the address is stored big-endian: 0x1234 gives r[2]=0x12
// and r[3]=0x34.
std::vector<uint8_t> BootFrame::Report() const {
  std::vector<uint8_t> r(kReportSize, 0);
  r[1] = command;
  r[2] = static_cast<uint8_t>(address >> 8);
  r[3] = static_cast<uint8_t>(address);
  r[4] = size;
  std::copy(data.begin(), data.end(), r.begin() + 5);
  return r;
}

BootFrame BootFrame::FromReport(const std::vector<uint8_t>& report) {
  BootFrame f;
  // A short or empty report reads as zeros past its end, so a truncated answer never reads out of
  // range; an empty one gives command 0.
  auto at = [&](size_t i) -> uint8_t { return i < report.size() ? report[i] : 0; };
  f.command = at(1);
  f.address = static_cast<uint16_t>(at(2) << 8 | at(3));
  f.size = at(4);
  for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = at(5 + i);
  return f;
}

std::string BootFrame::Describe() const {
  return format("T[%02x], A[%02x%02x], S[%02x] %s", command, address >> 8, address & 0xFF, size,
                hexDump(data.data(), data.size()).c_str());
}

// Positions are fixed: 0-2 letters, 3-4 the number, 5 '.', 6-7 the release, 8 '_', 9 a letter,
// 10-13 the build. "RQR39.02_B0034" gives prefix "RQR", number 0x39, release 0x02 and build 0x34.
// Any bytes after the 14th, such as the rest of a 28-byte answer, are ignored.
std::optional<FirmwareVersion> ParseBootloaderIdentity(const uint8_t* text, size_t length) {
  // "RQR39.02_B0034"
  if (length < 14) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isalpha(text[i])) return std::nullopt;
  }
  if (text[5] != '.' || text[8] != '_' || !std::isalpha(text[9])) return std::nullopt;
  const auto number = HexField(text + 3, 2);
  const auto release = HexField(text + 6, 2);
  const auto build = HexField(text + 10, 4);
  if (!number || !release || !build || *number == 0) return std::nullopt;
  FirmwareVersion v;
  v.prefix.assign(reinterpret_cast<const char*>(text), 3);
  v.number = *number;
  v.release = *release;
  v.build = *build;
  return v;
}

// ---- CDFUPureHid ----

ROVASTATUS CDFUPureHid::SetPackage(const FirmwarePackage& package) {
  DFUProtocol::SetPackage(package);
  // The records are checked now, before the receiver is asked into its bootloader; the lines
  // are checked against the memory window once the bootloader has told it.
  const HexFilterResult checked = checkHex(package.image);
  if (checked.status != ROVA_SUCCESS) {
    Log(kLogWarning, ":: DFU :: The firmware image is not usable: %s", checked.error.c_str());
  }
  return checked.status;
}

ROVASTATUS CDFUPureHid::Initialize() {
  Log(kLogVerbose, "Initializing DFU ");
  Milestone(kMilestoneInitializing);
  // This is read before EnterBootloader runs. A bootloader that is already known gets no ICP
  // request and no wait for its arrival.
  const bool bootloaderKnown = bootloaderHandle != 0;
  const ROVASTATUS entered = EnterBootloader();
  if (entered != ROVA_SUCCESS) return entered;
  if (!bootloaderKnown) {
    Log(kLogVerbose, "Waiting up to %lld ms for the bootloader",
        static_cast<long long>(controller_.UsbEnumerationWait().count()));
    const int which = controller_.Wait(controller_.UsbEnumerationWait(),
                                       {DFUController::kEvtBootloaderArrived,
                                        DFUController::kEvtShutdown, DFUController::kEvtAbort});
    // Only index 0, the bootloader's arrival, counts as success. A shutdown or abort after "ICP"
    // may have gone out still leaves the receiver on its way, so it is waited for; a timeout fails
    // at once.
    if (which != 0 && which != DFUController::kWaitTimeout && icpSent_) {
      return AwaitBootloaderAfterStop();
    }
    if (which != 0) {
      Log(kLogWarning, ":: DFU :: The bootloader did not arrive");
      return ROVA_DEVICE_ERROR;
    }
    bootloaderHandle = engine().Devices().ArrivedBootloader();
    // A job started on a bootloader with no receiver handle follows events on the bootloader's own
    // handle.
    if (receiverHandle == 0) eventHandle = bootloaderHandle;
  }
  DeviceRef ref = engine().Devices().Find(bootloaderHandle);
  auto* device = ref.as<CHidDevice>();
  if (device == nullptr) {
    Log(kLogVerbose, "Ready to start download process");
    return ROVA_INVALID_HANDLE;
  }
  BootFrame answer;
  if (Transfer(*device, BootFrame::Make(kBootWindow, 0, 0), answer,
               controller_.timing().bootloader.window)) {
    // The answer carries three big-endian pairs: data[0..1] start, data[2..3] end, data[4..5] page
    // size. Without an answer, window keeps whatever it held.
    window.start = static_cast<uint16_t>(answer.data[0] << 8 | answer.data[1]);
    window.end = static_cast<uint16_t>(answer.data[2] << 8 | answer.data[3]);
    window.pageSize = static_cast<uint16_t>(answer.data[4] << 8 | answer.data[5]);
    Log(kLogVerbose, "Memory Info retrieved ");
  }
  // An image the bootloader cannot take is refused here, while the receiver still holds its
  // firmware; erasing first would leave it with none.
  const ROVASTATUS filtered = FilterHex();
  if (filtered != ROVA_SUCCESS) return filtered;
  // Checking for a stop after filtering and before the erase means a stopped job leaves the
  // firmware untouched.
  if (Stopping()) return ROVA_RESOURCE_ERROR;
  Log(kLogVerbose, "Erasing DFU ");
  Milestone(kMilestoneErasing);
  const ROVASTATUS erased = Erase(*device);
  Log(kLogVerbose, "Ready to start download process");
  return erased;
}

ROVASTATUS CDFUPureHid::FilterHex() {
  Log(kLogVerbose, "Filtering HEX Data ");
  if (package_ == nullptr) return ROVA_RESOURCE_ERROR;
  HexFilterResult filtered = filterHex(package_->image, window, Grouping());
  if (filtered.status != ROVA_SUCCESS) {
    Log(kLogWarning, ":: DFU :: The firmware image does not fit the bootloader [%04X-%04X]: %s",
        window.start, window.end, filtered.error.c_str());
    return filtered.status;
  }
  // lines_ is replaced only on success, so a refused image leaves whatever lines_ already held.
  lines_ = std::move(filtered.lines);
  Log(kLogVerbose, "Filtering successful");
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUPureHid::Program(FirmwarePackage& package) {
  const auto started = platform::clock().now();
  // A package value of 0 keeps the controller's current enumeration wait.
  if (package.overrides.maxTimeRequiredForUsbEnumMs != 0) {
    controller_.SetUsbEnumerationWait(
        std::chrono::milliseconds(package.overrides.maxTimeRequiredForUsbEnumMs));
  }
  Milestone(kMilestoneProgramming);
  DeviceRef ref = engine().Devices().Find(bootloaderHandle);
  auto* device = ref.as<CHidDevice>();
  if (device == nullptr) return ROVA_INVALID_HANDLE;
  // Progress is sized by the line count. packetsSent_ counts every accepted write, so it can be
  // one higher than the line count when the address-0 line is split in two.
  progress_.emplace(lines_.size());
  packetsSent_ = 0;
  const ROVASTATUS status = WriteImage(*device);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - started)
          .count();
  const std::string name = recordText(device->Info().Name);
  if (status != ROVA_SUCCESS) {
    Log(kLogEvent, ":: DFU :: DFU Failed!");
  } else {
    Log(kLogEvent, ":: DFU :: DFU EXECUTED");
  }
  // A statistics line is written whether the update succeeds or fails; its error text is empty on
  // success.
  EngineLog::instance().writeStatistics(
      ReceiverStatisticsLine(name, NextDfuAttempt(), status == ROVA_SUCCESS, elapsed, packetsSent_,
                             status == ROVA_SUCCESS ? "" : Rova_ErrorToString(status)));
  return status;
}

void CDFUPureHid::LineWritten() {
  ++packetsSent_;
  if (!progress_) return;
  // A zero percent from LineProgress is not passed on as progress.
  if (const int percent = progress_->lineWritten(); percent != 0) Progress(percent);
}

ROVASTATUS CDFUPureHid::WriteImage(CHidDevice& device) {
  const auto& t = controller_.timing().bootloader;
  // The line at address 0 holds what makes the image start; it is written last, so that an
  // interrupted update never leaves a startable image that is only partly written.
  std::optional<DataLine> first;
  for (const DataLine& line : lines_) {
    if (Stopping()) return ROVA_RESOURCE_ERROR;
    // If several lines have address 0, only the last one is kept and written.
    if (line.address == 0) {
      first = line;
      continue;
    }
    const ROVASTATUS s = WriteOneLine(device, line.address, line.data.data(), line.length, t.write);
    if (s != ROVA_SUCCESS) return s;
  }
  Milestone(kMilestoneImageWritten);
  if (first && first->length > 0) {
    // The held-back line is split in two. Its bytes from 1 onward go to address 1 first, then byte
    // 0 goes alone to address 0, so the very first byte lands last. A 16-byte line becomes 15
    // bytes at 1, then 1 byte at 0, both with the firstLine timeout.
    if (first->length > 1) {
      const ROVASTATUS s = WriteOneLine(device, 1, first->data.data() + 1,
                                        static_cast<uint8_t>(first->length - 1), t.firstLine);
      if (s != ROVA_SUCCESS) return s;
    }
    return WriteOneLine(device, 0, first->data.data(), 1, t.firstLine);
  }
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUPureHid::WriteOneLine(CHidDevice& device, uint16_t address, const uint8_t* data,
                                     uint8_t length, std::chrono::milliseconds timeout) {
  BootFrame request = BootFrame::Make(kBootWriteLine, address, length);
  // Make takes only an initializer list, so the line's bytes are copied in afterwards, capped at
  // the frame's 28.
  std::copy_n(data, std::min<size_t>(length, request.data.size()), request.data.begin());
  BootFrame answer;
  if (!Transfer(device, request, answer, timeout)) {
    Log(kLogError, ":: DFU :: Send DFU command failed");
    return ROVA_GENERIC_DFU_ERROR;
  }
  // Only an echo of the write command counts as written. Every other answer byte is logged and
  // ends the image write with ROVA_DEVICE_ERROR.
  switch (answer.command) {
    case kBootWriteLine:
      LineWritten();
      return ROVA_SUCCESS;
    case kLineOutOfRange:
      Log(kLogError, ":: DFU :: DataLine at address %x is out of range. Skipped.", address);
      break;
    case kLineVerifyFailed:
      Log(kLogError, ":: DFU :: MCU verification failed");
      break;
    case kLineFirstByteFailed:
      Log(kLogError, ":: DFU :: First Byte writing failure.");
      break;
    case kLineCrcFailed:
      Log(kLogError, ":: DFU :: CRC failed. Skipped.");
      break;
    default:
      Log(kLogError, ":: DFU :: Unknown Write Error");
  }
  return ROVA_DEVICE_ERROR;
}

ROVASTATUS CDFUPureHid::Erase(CHidDevice& device) {
  // A page size of 0 would never advance the loop below, so the erase is refused before anything
  // is sent.
  if (window.pageSize == 0) {
    Log(kLogError, ":: DFU :: Error during initial FLASH Erase");
    return ROVA_DEVICE_ERROR;
  }
  // Pages are erased from address 0 through window.end, not from window.start. With end 0x7FFF and
  // page size 0x200, that is 64 pages: 0, 0x200, … 0x7E00. The 32-bit counter lets an end of
  // 0xFFFF finish instead of wrapping.
  for (uint32_t address = 0; address <= window.end; address += window.pageSize) {
    if (Stopping()) return ROVA_RESOURCE_ERROR;
    BootFrame answer;
    if (!Transfer(device, BootFrame::Make(kBootErasePage, static_cast<uint16_t>(address), 1),
                  answer, controller_.timing().bootloader.pageErase) ||
        answer.command != kBootErasePage) {
      Log(kLogError, ":: DFU :: Error during initial FLASH Erase");
      return ROVA_DEVICE_ERROR;
    }
  }
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUPureHid::Finish() {
  Milestone(kMilestoneFinishing);
  // The job is done only once the bootloader takes the command that starts the image: a
  // refusal or no answer leaves the receiver in its bootloader, which is a failure (Abort
  // then asks once more).
  DeviceRef ref = engine().Devices().Find(bootloaderHandle);
  auto* device = ref.as<CHidDevice>();
  if (device == nullptr) return ROVA_INVALID_HANDLE;
  BootFrame answer;
  if (!Transfer(*device, BootFrame::Make(kBootLeave, 0, 0), answer,
                controller_.timing().bootloader.leave)) {
    Log(kLogError, ":: DFU :: The bootloader did not answer the command to start the firmware");
    return ROVA_GENERIC_DFU_ERROR;
  }
  if (answer.command != kBootLeave) {
    Log(kLogError, ":: DFU :: The bootloader refused to start the firmware [0X%x]", answer.command);
    return ROVA_GENERIC_DFU_ERROR;
  }
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUPureHid::Abort(ROVASTATUS code) {
  // The given code is returned unchanged, whatever the leave request gets back.
  LeaveBootloader();
  return code;
}

ROVASTATUS CDFUPureHid::EnterBootloader() {
  if (bootloaderHandle != 0) return ROVA_SUCCESS;
  DeviceRef receiver = engine().Devices().Find(receiverHandle);
  if (!receiver) return ROVA_INVALID_HANDLE;
  controller_.Wait(std::chrono::milliseconds(0), {DFUController::kEvtBootloaderArrived});
  // A job being stopped asks nothing more: a receiver sent into its bootloader now would be
  // left waiting there.
  if (Stopping()) return ROVA_RESOURCE_ERROR;
  // The answer does not matter: the bootloader's arrival is what tells.
  int raw = 0;
  receiver->SetRegister(kRegisterMode, {'I', 'C', 'P'}, &raw);
  if (raw == qrp::kErrDeviceStopping) return ROVA_RESOURCE_ERROR;  // the engine ends: not sent
  // Only these three results are taken to mean the request never went out. Any other result,
  // including other errors, counts as "ICP" possibly sent.
  icpSent_ = raw != qrp::kErrCollection && raw != qrp::kErrContention && raw != qrp::kErrIoFailed;
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUPureHid::AwaitBootloaderAfterStop() {
  const auto wait = controller_.timing().bootloaderWaitOnStop;
  Log(kLogWarning,
      ":: DFU :: Stopped while the receiver enters its bootloader; waiting up to %lld ms for it "
      "to start its application again",
      static_cast<long long>(wait.count()));
  // On arrival the handle is recorded so that Abort's LeaveBootloader can reach the bootloader,
  // but the job still fails with ROVA_DEVICE_ERROR.
  if (controller_.Wait(wait, {DFUController::kEvtBootloaderArrived}) == 0) {
    bootloaderHandle = engine().Devices().ArrivedBootloader();
    if (receiverHandle == 0) eventHandle = bootloaderHandle;
    return ROVA_DEVICE_ERROR;  // Abort restarts it
  }
  Log(kLogError,
      ":: DFU :: The receiver was asked into its bootloader and has not arrived: it may stay in "
      "its bootloader (its application untouched) until it is unplugged and plugged in again");
  return ROVA_DEVICE_ERROR;
}

void CDFUPureHid::LeaveBootloader() {
  DeviceRef ref = engine().Devices().Find(bootloaderHandle);
  auto* device = ref.as<CHidDevice>();
  if (device == nullptr) return;
  BootFrame answer;
  // The leave command bypasses Transfer: it goes straight to the device without the stop signal
  // and without matching against earlier commands, and any answer is only traced. The timed-out
  // history is cleared first.
  unanswered_.clear();
  // Sent even while the job is being stopped: the receiver then starts its application, if
  // it has a whole one, rather than waiting in its bootloader.
  std::vector<uint8_t> input;
  const std::vector<uint8_t> report = BootFrame::Make(kBootLeave, 0, 0).Report();
  if (LogWants(kLogTrace))
    Log(kLogTrace, "CMD: %s", BootFrame::FromReport(report).Describe().c_str());
  if (device->Transfer(report, input, controller_.timing().bootloader.leave) ==
          platform::hid::kErrorSuccess &&
      LogWants(kLogTrace)) {
    Log(kLogTrace, "RSP: %s", BootFrame::FromReport(input).Describe().c_str());
  }
}

bool CDFUPureHid::Transfer(CHidDevice& device, const BootFrame& request, BootFrame& answer,
                           std::chrono::milliseconds timeout) {
  const std::vector<uint8_t> report = request.Report();
  if (LogWants(kLogTrace)) Log(kLogTrace, "CMD: %s", request.Describe().c_str());
  // The deadline is fixed before sending, so dropping late answers never stretches the whole
  // exchange past the timeout.
  const auto deadline = platform::clock().now() + timeout;
  std::vector<uint8_t> input;
  uint32_t e = device.Transfer(report, input, timeout, &controller_.StopSignal());
  for (;;) {
    if (e != platform::hid::kErrorSuccess) {
      if (e == platform::hid::kErrorTimeout) {
        // Only a timeout is recorded as unanswered; other transfer errors fail without entering
        // the history.
        if (unanswered_.size() == kUnansweredKept) unanswered_.erase(unanswered_.begin());
        unanswered_.push_back(request.command);
      }
      return false;
    }
    // A bootloader is only bound to echo the command byte: the rest of an answer may differ
    // from its command (many leave the data out), so answers are told apart by that byte
    // alone. One that carries the command of an earlier command that timed out, not this
    // one's, is that command's late answer; one that carries this command is taken, even
    // when a late answer of the same command could be meant (nothing tells them apart).
    const uint8_t echoed = input.size() > 1 ? input[1] : 0;
    auto late = std::find(unanswered_.begin(), unanswered_.end(), echoed);
    // For example, a write (0x20) timed out earlier and an erase (0x30) is now sent. An answer
    // echoing 0x20 is dropped, 0x20 leaves the history, and the wait goes on. An echo of 0x30, or
    // of any byte not in the history such as an error code, is taken as this command's answer.
    if (echoed == request.command || late == unanswered_.end()) break;
    if (LogWants(kLogTrace)) {
      Log(kLogTrace, "RSP (late, dropped): %s", BootFrame::FromReport(input).Describe().c_str());
    }
    unanswered_.erase(late);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::clock().now());
    // Rounding up means a remaining fraction of a millisecond still allows one more receive.
    e = left.count() > 0 ? device.Receive(input, left, &controller_.StopSignal())
                         : platform::hid::kErrorTimeout;
  }
  answer = BootFrame::FromReport(input);
  if (LogWants(kLogTrace)) Log(kLogTrace, "RSP: %s", answer.Describe().c_str());
  return true;
}

std::optional<FirmwareVersion> CDFUPureHid::AskIdentity(CHidDevice& device) {
  // The two identity commands are tried in turn, each with the full identity timeout. The first
  // answer that echoes its command and parses is used.
  for (uint8_t command : {kBootIdentity, kBootIdentityAlt}) {
    BootFrame answer;
    if (Transfer(device, BootFrame::Make(command, 0, 0), answer,
                 controller_.timing().bootloader.identity) &&
        answer.command == command) {
      if (auto v = ParseBootloaderIdentity(answer.data.data(), answer.data.size())) return v;
    }
  }
  return std::nullopt;
}

std::optional<FirmwareVersion> CDFUPureHid::ReadBootloaderIdentity(CHidDevice& device) {
  return AskIdentity(device);
}

// On success the handle given back is the bootloader's, alongside the version it reported.
ROVASTATUS CDFUPureHid::ReadDeviceIdentity(FirmwareVersion& version, ROVA_HANDLE& handle) {
  DeviceRef ref = engine().Devices().Find(bootloaderHandle);
  auto* device = ref.as<CHidDevice>();
  if (device == nullptr) return ROVA_INVALID_HANDLE;
  const auto identity = ReadBootloaderIdentity(*device);
  if (!identity) return ROVA_DEVICE_ERROR;
  version = *identity;
  handle = bootloaderHandle;
  return ROVA_SUCCESS;
}

// ---- CDFUDuckyHid ----

ROVASTATUS CDFUDuckyHid::Erase(CHidDevice& device) {
  // An answer that does not echo the flash command fails the erase, while no answer at all counts
  // as success.
  BootFrame answer;
  // A whole-window erase may outlast the wait; no answer is taken as done.
  if (Transfer(device, BootFrame::Make(kBootFlash, 0, 1, {kFlashErase}), answer,
               controller_.timing().bootloader.erase) &&
      answer.command != kBootFlash) {
    Log(kLogError, ":: DFU :: Error during initial FLASH Erase");
    return ROVA_GENERIC_DFU_ERROR;
  }
  return ROVA_SUCCESS;
}

ROVASTATUS CDFUDuckyHid::WriteImage(CHidDevice& device) {
  // An empty image sends nothing at all: no buffer clear, no program and no check.
  if (lines_.empty()) return ROVA_SUCCESS;
  const auto& t = controller_.timing().bootloader;
  ROVASTATUS result = ROVA_SUCCESS;
  BootFrame answer;
  // Each group is handled in four steps. The RAM buffer is cleared, each line is written at offset
  // (i - group) * kRamBufferLineSize, and the buffer is then programmed at the address of the
  // group's first line. With eight lines to the 128-byte buffer the header describes, offsets run
  // 0, 16, … 112.
  for (size_t group = 0; group < lines_.size() && result == ROVA_SUCCESS;
       group += kRamBufferLines) {
    if (Stopping()) return ROVA_RESOURCE_ERROR;
    if (!Transfer(device, BootFrame::Make(kBootFlash, 0, 1, {kFlashClear}), answer, t.clear)) {
      Log(kLogError, ":: DFU :: Send DFU command failed");
      result = ROVA_GENERIC_DFU_ERROR;
      break;
    }
    if (answer.command != kBootFlash) {
      Log(kLogError, ":: DFU :: RAM buffer clearing error [0X%x]", answer.command);
      result = ROVA_GENERIC_DFU_ERROR;
      break;
    }
    // The last group may hold fewer lines than the buffer takes.
    const size_t end = std::min(group + kRamBufferLines, lines_.size());
    bool refused = false;
    for (size_t i = group; i < end; ++i) {
      if (Stopping()) return ROVA_RESOURCE_ERROR;
      BootFrame write =
          BootFrame::Make(kBootWriteBuffer, static_cast<uint16_t>((i - group) * kRamBufferLineSize),
                          static_cast<uint8_t>(kRamBufferLineSize));
      std::copy_n(lines_[i].data.begin(), kRamBufferLineSize, write.data.begin());
      if (!Transfer(device, write, answer, t.write)) {
        // The other lines of the group still go out; the group is not programmed.
        Log(kLogError, ":: DFU :: Send DFU command failed");
        result = ROVA_GENERIC_DFU_ERROR;
        continue;
      }
      if (answer.command != kBootWriteBuffer) {
        Log(kLogError, ":: DFU :: RAM buffer writing error [0X%x]", answer.command);
        result = ROVA_GENERIC_DFU_ERROR;
        refused = true;
        break;
      }
      LineWritten();
    }
    // After a refused or failed line, the group's program command is never sent.
    if (refused || result != ROVA_SUCCESS) break;
    if (!Transfer(device, BootFrame::Make(kBootFlash, lines_[group].address, 1, {kFlashProgram}),
                  answer, t.program)) {
      Log(kLogError, ":: DFU :: Send Flash command failed");
      result = ROVA_GENERIC_DFU_ERROR;
    } else if (answer.command != kBootFlash) {
      Log(kLogError, ":: DFU :: Error during flash writing command");
      result = ROVA_GENERIC_DFU_ERROR;
    }
  }
  // The check is asked for after a failure too: it tells the bootloader that the image is
  // not whole, so that it never starts it.
  Milestone(kMilestoneImageWritten);
  // The check's own failure overrides the earlier result; otherwise the result of the writes is
  // returned.
  if (!Transfer(device, BootFrame::Make(kBootFlash, 0, 1, {kFlashCheck}), answer, t.check)) {
    Log(kLogError, ":: DFU :: Send CRC command failed");
    return ROVA_GENERIC_DFU_ERROR;
  }
  if (answer.command != kBootFlash) {
    Log(kLogError, ":: DFU :: CRC check failed");
    return ROVA_GENERIC_DFU_ERROR;
  }
  return result;
}

// This is only used when neither identity command gives an answer that parses; CDFUPicoGoldie
// gives its own values instead.
FirmwareVersion CDFUDuckyHid::DefaultIdentity() const {
  FirmwareVersion v;
  v.prefix = "RQR";
  v.number = 0x13;
  v.release = 0x00;
  v.build = 1;
  return v;
}

std::optional<FirmwareVersion> CDFUDuckyHid::ReadBootloaderIdentity(CHidDevice& device) {
  if (auto v = AskIdentity(device)) return v;
  // A bootloader that tells no version is taken for the product's first firmware. (The
  // original also read the device's string 4, but took this identity whatever it said.)
  return DefaultIdentity();
}

// Same form as CDFUDuckyHid's default, with a different number and release.
FirmwareVersion CDFUPicoGoldie::DefaultIdentity() const {
  FirmwareVersion v;
  v.prefix = "RQR";
  v.number = 0x24;
  v.release = 0x01;
  v.build = 1;
  return v;
}

}  // namespace engine
