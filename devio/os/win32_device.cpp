/*
 * Wraps one HID interface for the bus: the first open creates the handle, inspects its attributes
 * and capabilities once, and hands the handle to Win32Bus for hot-plug tracking before any read
 * thread may start. A subscription to Read starts a reader thread that loops on ReadFile, turns
 * each result into a Read event and stops on the stop event, on errors that cannot recover, or
 * once the device is gone. Writes reopen when needed, take a snapshot of handle and sizes under
 * mutex_, and call WriteFile outside it. Each thread is joined only after mutex_ is released; a
 * thread that would join itself detaches instead.
 */
#include "devio/os/win32_device.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "devio/devio_exception.h"
#include "devio/error_record.h"
#include "devio/log.h"
#include "devio/os/hid_text.h"
#include "devio/os/win32_bus.h"
#include "devio/os/win32_timeouts.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/usb_ids.h"

namespace devio {
namespace {

LogContext g_log("Win32Device");

namespace hid = platform::hid;

constexpr uint16_t kQorpUsagePage = 0xFF00;
constexpr uint16_t kPiecesUsagePage = 0xFF43;
// The one product whose protocol lives in the long collection alone. None of ours does.
constexpr uint16_t kLongCollectionOnlyPid = 0x0000;

// Reads that can never succeed again on this handle: the loop ends instead of spinning.
bool read_error_is_terminal(uint32_t err) {
  // Any of these errors ends the read loop after its event is produced; other errors are retried
  // with growing pauses.
  return err == hid::kErrorOperationAborted || err == hid::kErrorInvalidHandle ||
         err == hid::kErrorFileNotFound || err == hid::kErrorModNotFound ||
         err == hid::kErrorAccessDenied;
}

// The pause after the `repeat`th read in a row that failed with the same error as the one
// before (1 ms, 2 ms, 4 ms ... up to the limit).
std::chrono::milliseconds read_retry_pause(int repeat) {
  // The shift is capped at 20 so that 1LL << shift stays small. The overall maximum still comes
  // from kWin32ReadRetryMaxPause: repeat 1 gives 1 ms, repeat 3 gives 4 ms.
  const int shift = std::min(repeat - 1, 20);
  return std::min(std::chrono::milliseconds(1LL << shift), kWin32ReadRetryMaxPause);
}

// Accepts exactly four hex digits in either case, for example "1a2F" gives 0x1A2F. Any other
// length or character returns false and leaves out untouched.
bool parse_hex4(const std::string& text, uint16_t& out) {
  if (text.size() != 4) return false;
  unsigned value = 0;
  for (char c : text) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// The stop event is handed to ReadFile so that close_locked can cut a read short.
Win32Device::ReaderState::ReaderState() : stop(std::make_unique<platform::Event>(true, false)) {}
Win32Device::ReaderState::~ReaderState() = default;

Win32Device::Win32Device(std::weak_ptr<Win32Bus> bus, std::shared_ptr<IWin32System> system,
                         std::string path)
    : bus_(std::move(bus)), system_(std::move(system)), path_(std::move(path)) {
  DEVIO_LOG(g_log, kLogDebug, "Win32Device constructor");
}

Win32Device::~Win32Device() {
  DEVIO_LOG(g_log, kLogDebug, "Win32Device::~Win32Device enter");
  // Set before close so that open_locked refuses to reopen and a running reader stops at its next
  // check of destructed_.
  destructed_ = true;
  close();
  DEVIO_LOG(g_log, kLogDebug, "Win32Device::~Win32Device exit");
}

std::weak_ptr<IHardwareBus> Win32Device::bus() {
  // Returns an empty reference once the bus is destroyed; the weak_ptr is built from the locked
  // shared pointer.
  return bus_.lock();
}

uint16_t Win32Device::pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::string Win32Device::name() {
  std::lock_guard lock(mutex_);
  return name_;
}

uint16_t Win32Device::usage_page() {
  std::lock_guard lock(mutex_);
  return usage_page_;
}

uint16_t Win32Device::usage() {
  std::lock_guard lock(mutex_);
  return usage_;
}

int Win32Device::report_size() {
  std::lock_guard lock(mutex_);
  return report_length_;
}

int Win32Device::piece() {
  std::lock_guard lock(mutex_);
  // The low byte of the usage; pieces_needed_locked compares against it to decide whether this
  // interface stands alone.
  return usage_ & 0xFF;
}

int Win32Device::pieces_needed_locked() const {
  // The product check only counts after inspection, because pid_ holds its default until then.
  if (pid_ == kLongCollectionOnlyPid && inspected_) return 2;
  // Checked in this order: the pieces page uses the high byte, the other vendor page with usage 1
  // or 2 gives 3, and anything else uses the low byte. For example, usage 0x0302 on the pieces
  // page gives 3.
  if (usage_page_ == kPiecesUsagePage) return usage_ >> 8;
  if (usage_page_ == kQorpUsagePage && (usage_ == 1 || usage_ == 2)) return 3;
  return usage_ & 0xFF;
}

int Win32Device::pieces_needed() {
  std::lock_guard lock(mutex_);
  return pieces_needed_locked();
}

std::string Win32Device::physical_id() {
  std::lock_guard lock(mutex_);
  // An interface that needs exactly as many pieces as its low byte counts as its own physical
  // device and is identified by its path. Any other interface uses the parent id that
  // inspect_locked looked up.
  if (pieces_needed_locked() == (usage_ & 0xFF)) return path_;
  return physical_id_;
}

bool Win32Device::on_read_thread() const {
  return reader_id_.load() == std::this_thread::get_id();
}

void Win32Device::join_reader(std::thread& reader) {
  if (!reader.joinable()) return;
  // Happens when the last reference is dropped on the reader thread and the destructor's close
  // lands here.
  if (reader.get_id() == std::this_thread::get_id()) {
    reader.detach();  // a thread cannot join itself; a joinable one left would end the process
    return;
  }
  try {
    reader.join();
  } catch (const std::system_error& e) {
    DEVIO_LOG(g_log, kLogError, "std::system_error: os/Win32Device(%d) code=%d what=%s", __LINE__,
              e.code().value(), e.what());
  } catch (const std::exception& e) {
    DEVIO_LOG(g_log, kLogError, "std::exception: os/Win32Device(%d) what=%s", __LINE__, e.what());
  }
  // Detaching after a failed join means the std::thread destructor never finds a joinable thread.
  if (reader.joinable()) reader.detach();
}

bool Win32Device::open() {
  std::thread to_join;
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    try {
      // The reader thread taken out by close_locked is joined below, once mutex_ is released.
      ok = open_locked(to_join);
    } catch (const DevioException& e) {
      // Only a platform without its HID backend throws here.
      e.store();
      // Keeps the error that e.store() just recorded, rather than anything close_locked would
      // record.
      ErrorRecordGuard keep;
      close_locked(to_join);
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, %s)", e.what());
    }
  }
  join_reader(to_join);
  return ok;
}

bool Win32Device::open_locked(std::thread& to_join) {
  // A device the reader marked as disconnected never opens again. Removal is checked before
  // destruction, so it reports DeviceRemoved.
  if (removed_) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, DeviceRemoved)");
    set_error(DeviceRemoved, "DeviceRemoved");
    return false;
  }
  if (destructed_) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open enter/exit (false, already destructed)");
    return false;
  }
  if (open_) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open verifying handle that is already open");
    auto bus = bus_.lock();
    // A handle whose reads failed for good delivers nothing more: open a new one.
    if (notification_ != 0 && bus &&
        bus->verifyDeviceNotificationHandleOpen(notification_, handle_) &&
        !(handle_ && system_->read_failed_for_good(*handle_))) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (true, already open)");
      return true;
    }
    // A handle that fails these checks is released through the bus and a new one is opened below.
    close_locked(to_join);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open handle not valid, reopening");
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::open enter");
  if (path_.empty()) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, no filepath)");
    set_error(NoFilePath, "no filepath");
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "Opening device '%s'", path_.c_str());
  HidHandle handle;
  if (uint32_t err = system_->CreateFileW(path_, handle); err != 0 || !handle) {
    set_error(CreateFileFailed, "CreateFile failed", err);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, CreateFile failed)");
    return false;
  }
  // open_ is set before inspection so that close_locked on any later failure releases the new
  // handle.
  handle_ = handle;
  open_ = true;

  // Attributes and capabilities are read on the first successful open only; later reopens reuse
  // them.
  if (!inspected_ && !inspect_locked(*handle)) {
    ErrorRecordGuard keep;
    close_locked(to_join);
    return false;
  }

  auto bus = bus_.lock();
  if (!bus) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open could not lock bus to register handle");
    close_locked(to_join);
    set_error(ShutDown, "could not lock bus");
    return false;
  }
  // From here the bus owns the handle: close_locked gives it back through
  // unregisterDeviceNotificationAndCloseTrackedHandle instead of closing it directly.
  uint64_t notification = bus->registerDeviceNotificationAndTakeOwnershipOfHandle(handle);
  // The failed registration has already recorded its error in the thread's error record, so the
  // guard only keeps it through the close.
  if (notification == 0) {
    {
      ErrorRecordGuard keep;
      close_locked(to_join);
    }
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::open exit (false, could not register device notification)");
    return false;
  }
  notification_ = notification;
  // Starts the reader now if a subscriber asked for reads before the device was open.
  if (read_wanted_) start_read_thread_locked();
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::open opened dev=%s", path_.c_str());
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (true)");
  return true;
}

bool Win32Device::inspect_locked(platform::hid::Device& handle) {
  hid::Attributes attributes;
  if (uint32_t err = system_->HidD_GetAttributes(handle, attributes)) {
    set_error(GetAttributesFailed, "HidD_GetAttributes failed", err);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, HidD_GetAttributes failed)");
    return false;
  }
  vid_ = attributes.vendorId;
  pid_ = attributes.productId;
  version_ = attributes.versionNumber;
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::open vid=0x%04x pid=0x%04x ver=0x%04x", vid_, pid_,
            version_);

  // The offsets below count from the start of the marker: the marker is 12 characters long, so the
  // vendor digits are at p+12, then 5 characters are skipped and the product digits start at p+21.
  // The size test requires at least one character after them.
  if (vid_ == 0 && pid_ == 0) {
    // Interfaces that report no identity carry it in their path.
    const size_t p = path_.find("}_dev_vid&02");
    if (p != std::string::npos && p + 25 < path_.size()) {
      const std::string vid_text = path_.substr(p + 12, 4);
      const std::string pid_text = path_.substr(p + 21, 4);
      DEVIO_LOG(g_log, kLogInfo, "vid is %s and pid is %s", vid_text.c_str(), pid_text.c_str());
      uint16_t vid = 0, pid = 0;
      // If either part is not four hex digits, both ids stay zero and the vendor check below
      // rejects the interface.
      if (parse_hex4(vid_text, vid) && parse_hex4(pid_text, pid)) {
        vid_ = vid;
        pid_ = pid;
      }
    }
  }

  // Interfaces from other vendors fail with NotVendorDevice and the product id as the system code.
  if (vid_ != platform::usb_ids::kVendorId) {
    set_error(NotVendorDevice, "ignoring non kestova device", pid_);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, ignoring non kestova device)");
    return false;
  }

  hid::Caps caps;
  if (uint32_t err = system_->HidP_GetCaps(handle, caps)) {
    set_error(GetCapsFailed, "HidP_GetCaps failed", err);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, HidP_GetCaps failed)");
    return false;
  }
  usage_ = caps.usage;
  usage_page_ = caps.usagePage;
  // The output report length also sizes every read buffer and every write, since the two report
  // lengths must match (checked below).
  report_length_ = caps.outputReportByteLength;
  const int input_caps = static_cast<int>(caps.inputValueCaps.size() + caps.inputButtonCaps.size());
  const int output_caps =
      static_cast<int>(caps.outputValueCaps.size() + caps.outputButtonCaps.size());
  DEVIO_LOG(g_log, kLogInfo,
            "Win32Device::open inReportLength=%d outReportLength=%d usagePage=0x%04x "
            "usage=0x%04x",
            caps.inputReportByteLength, caps.outputReportByteLength, caps.usagePage, caps.usage);
  DEVIO_LOG(g_log, kLogInfo,
            "Win32Device::open NumberInputDataIndices=%d NumberInputValueCaps=%d "
            "NumberInputButtonCaps=%d",
            caps.numberInputDataIndices, static_cast<int>(caps.inputValueCaps.size()),
            static_cast<int>(caps.inputButtonCaps.size()));
  DEVIO_LOG(g_log, kLogInfo,
            "Win32Device::open NumberOutputDataIndices=%d NumberOutputValueCaps=%d "
            "NumberOutputButtonCaps=%d",
            caps.numberOutputDataIndices, static_cast<int>(caps.outputValueCaps.size()),
            static_cast<int>(caps.outputButtonCaps.size()));
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::open NumberLinkCollectionNodes=%d featureLength=%d",
            caps.numberLinkCollectionNodes, caps.featureReportByteLength);

  if (caps.usagePage == kQorpUsagePage) {
    if (caps.usage != 1 && caps.usage != 2) {
      set_error(UnexpectedCollectionLayout, "not a qorp collection usage code");
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Device::open exit (false, not a qorp collection usage code)");
      return false;
    }
  } else if (caps.usagePage == kPiecesUsagePage) {
    // The low byte must be a single bit. For example, usage 0x0302 gives this_usage 2, bit 1,
    // expected 3, and 3 & 2 is nonzero, so it is accepted. Usage 0x0303 gives this_usage 3, no bit
    // matches, bit stays 8 and it is rejected.
    const int this_usage = caps.usage & 0xFF;
    const int expected = caps.usage >> 8;
    int bit = 8;
    for (int b = 0; b < 8; ++b) {
      if ((1 << b) == this_usage) bit = b;
    }
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open thisusage=%d expected=%d bit=%d", this_usage,
              expected, bit);
    if (bit == 8 || (expected & this_usage) == 0) {
      set_error(UnexpectedCollectionLayout, "not a qorp collection usage code");
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Device::open exit (false, not a qorp collection usage code)");
      return false;
    }
  } else {
    set_error(NotVendorUsagePage, "not vendor usage page");
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open exit (false, not vendor usage page)");
    return false;
  }

  // Exactly one input cap and one output cap, counting both value and button caps, are allowed.
  if (output_caps != 1 || input_caps != 1) {
    set_error(UnexpectedCollectionLayout, "not just a single button or value cap");
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::open exit (false, not just a single button or value cap)");
    return false;
  }
  if (caps.inputReportByteLength != caps.outputReportByteLength) {
    set_error(UnexpectedCollectionLayout, "mismatched input and output report sizes");
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::open exit (false, mismatched input and output report sizes)");
    return false;
  }

  // Every output report id maps to the same full report length; write picks an id from this map.
  report_sizes_.clear();
  int index = 0;
  for (const auto& cap : caps.outputValueCaps) {
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::open valcap%d reportid=%d bitsize=%d count=%d isrange=%d usage=%d",
              index++, cap.reportId, cap.bitSize, cap.reportCount, cap.isRange ? 1 : 0, cap.usage);
    report_sizes_[cap.reportId] = report_length_;
  }
  index = 0;
  for (const auto& cap : caps.outputButtonCaps) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::open butcap%d reportid=%d isrange=%d usage=%d",
              index++, cap.reportId, cap.isRange ? 1 : 0, cap.usage);
    report_sizes_[cap.reportId] = report_length_;
  }

  std::string product;
  if (uint32_t err = system_->HidD_GetProductString(handle, product)) {
    DEVIO_LOG(g_log, kLogWarning, "Win32Device::open HidD_GetProductString failed, err=%d",
              static_cast<int>(err));
  } else {
    // The string buffer holds 126 UTF-16 units.
    name_ = product.substr(0, std::min(product.find('\0'), size_t{125}));
    DEVIO_LOG(g_log, kLogInfo, "HidD_GetProductString returned str %s", name_.c_str());
  }
  inspected_ = true;

  // The parent id is looked up once, and only for interfaces that physical_id does not identify by
  // path. On failure it stays empty.
  if (pieces_needed_locked() != (usage_ & 0xFF) && physical_id_.empty()) {
    std::string parent;
    if (system_->CM_Get_Parent(handle, parent) == 0) physical_id_ = parent;
  }
  return true;
}

void Win32Device::close() {
  std::thread to_join;
  {
    std::lock_guard lock(mutex_);
    close_locked(to_join);
  }
  join_reader(to_join);
}

void Win32Device::close_locked(std::thread& to_join) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::close enter, dev=%s", path_.c_str());
  if (reader_state_) {
    {
      // Under the state's mutex, so that a reader pausing between failed reads wakes.
      std::lock_guard state_lock(reader_state_->mutex);
      reader_state_->running = false;
    }
    reader_state_->cv.notify_all();
    // Setting the stop event ends a ReadFile that is blocked with an infinite timeout.
    reader_state_->stop->set();
    if (reader_.joinable()) {
      if (on_read_thread()) {
        DEVIO_LOG(g_log, kLogError,
                  "close is being called from the read thread, so detaching read thread "
                  "instead of joining it");
        reader_.detach();
      } else {
        // The caller joins the thread after releasing mutex_, so the reader is never waited for
        // while mutex_ is held.
        to_join = std::move(reader_);
      }
    }
    reader_ = std::thread();
    reader_id_ = std::thread::id();
    // The reader keeps its own shared pointer to the state, so resetting here does not free
    // anything the thread still uses.
    reader_state_.reset();
  }
  if (notification_ != 0) {
    // The bus took ownership at registration, so it closes the handle. Only when the bus is gone
    // does the device close the handle itself.
    if (auto bus = bus_.lock()) {
      bus->unregisterDeviceNotificationAndCloseTrackedHandle(notification_, handle_);
    } else if (handle_) {
      system_->CloseHandle(*handle_);
    }
    notification_ = 0;
    handle_.reset();
  } else if (handle_) {
    system_->CloseHandle(*handle_);
    handle_.reset();
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::close closed handle %p", static_cast<void*>(this));
  }
  open_ = false;
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::close exit");
}

bool Win32Device::reading() const {
  std::lock_guard lock(mutex_);
  // True only for a reader that was not told to stop and has not left its loop.
  return reader_state_ && reader_state_->running && !reader_state_->ended;
}

bool Win32Device::on_subscribe(IHardwareDevice::Read*) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::on_subscribe enter");
  // Set outside the lock so that a later open_locked starts the reader even when the device is
  // closed now.
  read_wanted_ = true;
  {
    std::lock_guard lock(mutex_);
    if (open_) start_read_thread_locked();
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::on_subscribe exit, ret=%d", 1);
  return true;
}

void Win32Device::start_read_thread_locked() {
  // A reader that is still running is kept; one that has ended or was told to stop is replaced.
  if (reader_state_ && reader_state_->running && !reader_state_->ended) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::on_subscribe device already has read thread");
    return;
  }
  // The old thread has left its loop or is leaving it, so joining here under mutex_ does not wait
  // on a read.
  if (reader_.joinable()) {
    // A thread that ended by itself (its handle failed for good) has left its loop.
    if (on_read_thread()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::on_subscribe starting read thread");
  auto state = std::make_shared<ReaderState>();
  state->pid = pid_;
  state->length = report_length_;
  reader_state_ = state;
  // The handle is captured by copy, so the thread keeps reading the handle it started with even if
  // handle_ changes.
  reader_ = std::thread([this, state, handle = handle_] { read_thread(state, handle); });
  reader_id_ = reader_.get_id();
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::on_subscribe waiting for read thread to start");
  // Waits for the thread to copy the device's members before the caller can go on and possibly
  // destroy the device.
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->started; });
}

void Win32Device::read_thread(std::shared_ptr<ReaderState> state, HidHandle handle) {
  // Everything the loop needs is copied here: once the device is gone (a Read handler may
  // drop the last reference), the loop touches nothing but its own state.
  // The starter waits for the handshake, so the device is alive until then.
  const std::weak_ptr<Win32Device> weak = weak_from_this();
  const std::shared_ptr<IWin32System> system = system_;
  const std::string path = path_;
  const std::weak_ptr<Win32Bus> weak_bus = bus_;
  const uint16_t pid = state->pid;
  const uint16_t length = state->length;
  const bool already_destructed = destructed_;
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread start");
  {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread_has_started");
    std::lock_guard lock(state->mutex);
    state->started = true;
    state->cv.notify_all();
  }
  // A reader started for a device that is already dying, or with no handle, marks itself ended and
  // returns without reading.
  if (already_destructed || !handle || weak.expired()) {
    state->ended = true;
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread end (already destructed)");
    return;
  }
  std::vector<uint8_t> buffer;
  uint32_t last_error = 0;  // of the read before, 0 when it succeeded
  int repeats = 0;          // reads in a row that failed with last_error, after the first
  // running and the stop event are both checked because close_locked sets both, and either one
  // ends the loop.
  while (state->running && !state->stop->isSet()) {
    buffer.assign(length, 0);
    uint32_t err = system->ReadFile(*handle, buffer, platform::kInfinite, state->stop.get());
    // Checked before the result is used, so a read cut short by close produces no event.
    if (state->stop->isSet() || !state->running) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread got stop event");
      state->running = false;
      break;
    }
    // The lock keeps the device alive while its event is produced. A failed lock means the last
    // reference is gone.
    auto self = weak.lock();
    if (!self || self->destructed_) {
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Device::read_thread stopping because destructed (before producing event)");
      state->running = false;
      break;
    }
    // A disconnect tells the bus and marks the device removed so that open refuses it. Then one
    // error event is produced and the loop ends, without the retry logic below.
    if (err == platform::hid::kErrorDeviceNotConnected) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread ERROR_DEVICE_NOT_CONNECTED");
      if (auto bus = weak_bus.lock()) {
        bus->read_failed_with_disconnect_error(path);
        self->removed_ = true;
      }
      Producer<IHardwareDevice::Read>::produce(
          [](IHardwareDevice::Read* s) { s->onRead({}, false, hid::kErrorDeviceNotConnected, 0); },
          "Win32Device::Read::onRead");
      break;
    }
    if (err == 0) {
      // Keeps the buffer at the report length; the read is given a buffer of that size.
      buffer.resize(length, 0);
      // The dump costs a formatted field per byte: only when the line is wanted.
      if (log_wanted(g_log, kLogDebug)) {
        char line[kReportDumpBuffer];
        format_report_dump(line, pid, "[R]", buffer);
        DEVIO_LOG(g_log, kLogDebug, "%s", line);
      }
    }
    DEVIO_LOG(g_log, kLogDebug, "Win32Device::read_thread producing event");
    // A failed node fails every read at once, whatever its error: reading on would spin.
    const bool terminal =
        err != 0 && (read_error_is_terminal(err) || system->read_failed_for_good(*handle));
    // For example, errors A, A, A give repeats 0, 1, 2, and pauses of none, 1 ms and 2 ms. A
    // success or a different error resets repeats to 0.
    repeats = err != 0 && err == last_error ? repeats + 1 : 0;
    last_error = err;
    if (err == 0) {
      // The event carries a copy of the report buffer and the report length.
      Producer<IHardwareDevice::Read>::produce(
          // By value: a run-loop subscriber runs this call later, after the buffer is reused.
          [report = buffer, length](IHardwareDevice::Read* s) {
            s->onRead(report, false, 0, length);
          },
          "Win32Device::Read::onRead");
    } else {
      // The error event carries no report data, only the error and the report length.
      Producer<IHardwareDevice::Read>::produce(
          [err, length](IHardwareDevice::Read* s) { s->onRead({}, false, err, length); },
          "Win32Device::Read::onRead");
    }
    if (terminal) {
      // The handle was closed under us (a query-remove) or is unusable: reading again
      // would fail at once, for ever. The next open reopens and starts a new thread.
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread stopping, read failed for good (%u)",
                err);
      state->running = false;
      break;
    }
    const bool gone = self->destructed_;
    // If this was the last reference, the destructor's close_locked sees it is on the read thread
    // and detaches this thread instead of joining it.
    self.reset();  // may run the destructor on this thread; nothing below touches it
    if (gone || weak.expired()) {
      DEVIO_LOG(g_log, kLogInfo,
                "Win32Device::read_thread stopping because destructed (after producing event)");
      state->running = false;
      break;
    }
    if (repeats > 0) {
      // The same failure again: each further one waits longer, so that a lasting fault
      // costs little until the device recovers or the handle is closed.
      const auto pause = read_retry_pause(repeats);
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread read failed again (%u), pausing %d ms",
                err, static_cast<int>(pause.count()));
      std::unique_lock lock(state->mutex);
      // The wait ends early when close clears running under state->mutex or sets the stop event.
      platform::clock().waitFor(lock, state->cv, pause,
                                [&] { return !state->running || state->stop->isSet(); });
    }
  }
  // Set on every exit path that breaks out of the loop. reading() and start_read_thread_locked
  // read it to tell a finished reader from a live one.
  state->ended = true;
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::read_thread end");
}

void Win32Device::produce_write(const std::vector<Byte>& report, ErrorCode err, uint32_t sys) {
  // Every command passes here; the copy of the report is only worth it for a listener.
  if (!Producer<IHardwareDevice::Write>::has_subscribers()) return;
  Producer<IHardwareDevice::Write>::produce(
      [report, err, sys](IHardwareDevice::Write* s) { s->onWrite(report, err, sys); },
      "Win32Device::Write::onWrite");
}

bool Win32Device::write(std::vector<Byte> report, bool blocking) {
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::write enter");
  // open() also reopens a handle that the bus closed or whose reads failed for good. When it
  // fails, its error is forwarded in the Write event.
  if (!open()) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::write exit (false, open failed)");
    produce_write({}, error_record().err, error_record().sys);
    return false;
  }
  HidHandle handle;
  uint16_t length, pid;
  bool has_reader;
  std::optional<uint8_t> report_id;  // the first report id long enough for the report
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
    length = report_length_;
    pid = pid_;
    has_reader = reader_state_ && !reader_state_->ended;
    // Takes the first id in map order whose size fits the report. All sizes equal report_length_,
    // so an id is found whenever the report is no longer than that and the map is not empty.
    for (const auto& [id, size] : report_sizes_) {
      if (size >= report.size()) {
        report_id = id;
        break;
      }
    }
  }
  // Each failure records the error, logs the given line and produces a Write event before
  // returning false.
  auto fail = [&](ErrorCode err, const char* str, uint32_t sys, const char* line,
                  const std::vector<Byte>& sent) {
    set_error(err, str, sys);
    DEVIO_LOG(g_log, kLogInfo, "%s", line);
    produce_write(sent, err, sys);
    return false;
  };
  if (!handle) {
    return fail(InvalidDeviceHandle, "InvalidDeviceHandle", 0,
                "Win32Device::write exit (false, InvalidDeviceHandle)", {});
  }
  if (report.empty()) {
    return fail(WriteTooShort, "WriteTooShort", 0, "Win32Device::write exit (false, WriteTooShort)",
                {});
  }
  // The first byte is replaced by the chosen report id; without an id, the caller's first byte is
  // sent as it is.
  if (report_id) report[0] = *report_id;
  if (report.size() > length) {
    return fail(WriteExceedsCollectionSize, "WriteExceedsCollectionSize", 0,
                "Win32Device::write exit (false, WriteExceedsCollectionSize)", {});
  }
  // Shorter reports are padded with zeros to the full report length.
  report.resize(length, 0);
  if (blocking) {
    // A blocking write is refused unless a reader is live, and refused on the reader thread
    // itself.
    if (!has_reader) {
      DEVIO_LOG(g_log, kLogInfo, "Win32Device::write dev=%s", path_.c_str());
      return fail(
          CannotPerformWriteWithoutReadThreadRunning, "CannotPerformWriteWithoutReadThreadRunning",
          0, "Win32Device::write exit (false, CannotPerformWriteWithoutReadThreadRunning)", {});
    }
    if (on_read_thread()) {
      return fail(CannotPerformBlockingWriteOnReadThread, "CannotPerformBlockingWriteOnReadThread",
                  0, "Win32Device::write exit (false, CannotPerformBlockingWriteOnReadThread)", {});
    }
  }
  if (log_wanted(g_log, kLogDebug)) {
    char line[kReportDumpBuffer];
    format_report_dump(line, pid, "[W]", report);
    DEVIO_LOG(g_log, kLogDebug, "%s", line);
  }

  // WriteFile runs outside mutex_ with the snapshot taken above.
  const uint32_t sys = system_->WriteFile(*handle, report, win32_write_timeout());
  if (sys == hid::kErrorTimeout) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::write timeout, waitresult=0x%08x", 0x102u);
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::write WriteTimeout");
    set_error(WriteTimeout, "WriteTimeout", 0);
    produce_write(report, WriteTimeout, 0);
    return false;
  }
  if (sys != 0) {
    DEVIO_LOG(g_log, kLogInfo, "Win32Device::write WriteError, errcode_sys=%d",
              static_cast<int>(sys));
    // A general failure is reported as WriteDeviceNotFunctioning; any other system error is
    // reported as WriteError with its code.
    const ErrorCode err = sys == hid::kErrorGenFailure ? WriteDeviceNotFunctioning : WriteError;
    set_error(err, "WriteFile failed", sys);
    produce_write(report, err, sys);
    return false;
  }
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::write successful");
  produce_write(report, NoError, 0);
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::write exit, ret=%d", 1);
  return true;
}

bool Win32Device::verify_connection_following_timeout() {
  DEVIO_LOG(g_log, kLogInfo, "Win32Device::verify_connection_following_timeout() enter");
  auto bus = bus_.lock();
  // Without a bus, presence cannot be checked, so the connection is taken as still good.
  if (!bus) {
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::verify_connection_following_timeout could not lock bus");
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::verify_connection_following_timeout exit, returning true");
    return true;
  }
  if (bus->verify_device_exists(path_)) {
    DEVIO_LOG(g_log, kLogInfo,
              "Win32Device::verify_connection_following_timeout exit, returning true");
    return true;
  }
  DEVIO_LOG(g_log, kLogWarning,
            "Win32Device::verify_connection_following_timeout returning false (is a zombie)");
  return false;
}

}  // namespace devio
