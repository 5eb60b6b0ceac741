/*
 * Follows one mouse through the device library's arrival and removal events, in normal or
 * bootloader mode, and reports to the attached IMouseEvents. A normal-mode mouse is read through
 * its firmware-info feature and judged, and its DFU-control feature asks it into the bootloader.
 * The DFU feature is acquired once, subscribed for status reports, and carries the start and data
 * blocks; each status report becomes a next-block, image-complete or error event, or nothing for a
 * wait. Run-loop signals arrive on library threads and are only posted onward under the events
 * mutex. ReleaseMouse drops the held device and features so that a later arrival can be taken up.
 */
#include "app/drivers/devio_mouse_driver.h"

#include "app/app_trace.h"
#include "app/drivers/mouse_version.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/feature.h"
#include "devio/ifeature0003_firmware_info.h"
#include "platform/usb_ids.h"

namespace app {
namespace {

// Firmware-info entry type whose build number is passed, with the main version, to
// MouseFirmwareCurrent.
constexpr int kSecondFirmwareType = 6;

// The removal names the device the manager announced; another mouse of the same kind may
// come and go while ours stays.
bool SameDevice(const std::shared_ptr<devio::IDevice>& a,
                const std::shared_ptr<devio::IDevice>& b) {
  if (a == b) return true;
  // Distinct pointers count as one device only when both paths are equal and non-empty; two
  // devices without a path never match.
  return a && b && !a->path().empty() && a->path() == b->path();
}

}  // namespace

DevioMouseDriver::DevioMouseDriver(ManagerSource manager) : source_(std::move(manager)) {}

DevioMouseDriver::~DevioMouseDriver() = default;

std::shared_ptr<devio::IDeviceManager> DevioMouseDriver::manager() {
  // The manager is fetched on first use and kept; while the source yields null, it is asked again
  // on each call.
  if (!manager_ && source_) manager_ = source_();
  return manager_;
}

void DevioMouseDriver::Attach(IMouseEvents& events) {
  std::lock_guard lock(eventsMutex_);
  events_ = &events;
}

void DevioMouseDriver::Detach() {
  {
    // Waits for a run-loop signal being posted on a library thread right now.
    std::lock_guard lock(eventsMutex_);
    events_ = nullptr;
  }
  ReleaseMouse();
}

void DevioMouseDriver::ConfigureLibrary() {
  if (auto m = manager()) m->config_set(kConfigDirectDevicesActive, true);
}

void DevioMouseDriver::Connect() {
  auto m = manager();
  if (!m) return;
  // Run-loop events come at once on the library's thread, while arrivals and removals wait for
  // call_event_from_runloop in RunLoopDelivery.
  devio::Subscriber<devio::IDeviceManager::RunLoopEvent>::subscribe(m, devio::Delivery::Immediate,
                                                                    "CArvexDFUDlg::RunLoopEvent");
  devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>::subscribe(m, devio::Delivery::RunLoop,
                                                                      "");
}

void DevioMouseDriver::ReplayKnownDevices() {
  auto m = manager();
  if (!m) return;
  // Devices present before the subscription raise no arrival event, so they go through the same
  // arrival path here.
  for (const auto& device : m->devices()) onDeviceArrival(device);
}

void DevioMouseDriver::RunLoopDelivery() {
  if (auto m = manager()) m->call_event_from_runloop();
}

void DevioMouseDriver::onRunLoopEvent() {
  // Any library thread: only hand the work to the dialog's thread.
  std::lock_guard lock(eventsMutex_);
  if (events_) events_->postRunLoopSignal();
}

void DevioMouseDriver::onDeviceArrival(std::shared_ptr<devio::IDevice> device) {
  // Only one mouse is held at a time: while vesk_ is set, every later arrival is ignored until
  // ReleaseMouse clears it.
  if (!events_ || !events_->acceptsMouse() || !device || vesk_) return;
  const uint16_t pid = device->pid();
  if (pid == platform::usb_ids::kMouseBootloaderPid) {
    vesk_ = std::move(device);
    events_->onVeskBootLoaderAttached();
  } else if (pid == platform::usb_ids::kMousePid) {
    vesk_ = std::move(device);
    onVeskAttached();
  }
}

void DevioMouseDriver::onDeviceRemoval(std::shared_ptr<devio::IDevice> device) {
  // A removal leaves vesk_ and its features held; only ReleaseMouse clears them.
  if (!events_ || !vesk_ || !device || !SameDevice(device, vesk_)) return;
  const uint16_t pid = device->pid();
  if (pid == platform::usb_ids::kMouseBootloaderPid) {
    events_->onVeskBootLoaderDetached();
  } else if (pid == platform::usb_ids::kMousePid) {
    events_->onVeskDetached();
  }
}

void DevioMouseDriver::onVeskAttached() {
  AppTrace("CArvexDFUDlg::onVeskAttached\n");
  if (!vesk_) {
    AppTrace("  no device instance\n");
    return;
  }
  f00c2_ =
      devio::feature_as<devio::IFeature00c2DFUControl>(*vesk_, devio::IFeature00c2DFUControl::kId);
  if (!f00c2_) {
    AppTrace("  unable to get feature 0x00C2\n");
    return;
  }
  auto f0003 = devio::feature_as<devio::IFeature0003FirmwareInfo>(
      *vesk_, devio::IFeature0003FirmwareInfo::kId);
  if (!f0003) {
    AppTrace("  unable to get feature 0x0003\n");
    return;
  }
  AppTrace("Calling f0003=>GetFwFormattedVersion\n");
  std::string text;
  if (!f0003->GetFwFormattedVersion(&text)) {
    AppTrace("  GetFwFormattedVersion failed\n");
    return;
  }
  // Stored before parsing, so the text stays readable even when it cannot be judged.
  firmwareText_ = text;
  const auto version = ParseMouseVersion(text);
  // An unparsable version, like any failed read above, ends without onMouseJudged: the mouse stays
  // held but unjudged.
  if (!version) return;
  AppTrace("f0003=>GetFwFormattedVersion: minor=%d, build=%d\n", version->minor, version->build);
  uint16_t secondBuild = 0;
  if (!f0003->GetFwInfoByType(kSecondFirmwareType, nullptr, nullptr, &secondBuild, nullptr,
                              nullptr)) {
    return;
  }
  events_->onMouseJudged(version->value(), MouseFirmwareCurrent(version->value(), secondBuild));
}

void DevioMouseDriver::ReleaseMouse() {
  // Status reports still queued for the old feature must not reach the next transfer.
  if (f00d0_) devio::Subscriber<devio::IFeature00d0DFU::Report>::unsubscribe(f00d0_);
  vesk_.reset();
  f00c2_.reset();
  f00d0_.reset();
}

void DevioMouseDriver::EnterBootloader() {
  if (!vesk_ || !f00c2_) return;
  // Success shows as the mouse's removal and return in bootloader mode; a refusal or a
  // lost answer would otherwise leave the dialog waiting for that for ever.
  if (!f00c2_->EnterDFU(1, 0)) {
    AppTrace("  enter DFU failed\n");
    if (events_) events_->onBootloaderEntryFailed();
  }
}

DfuAccess DevioMouseDriver::AcquireDfu() {
  // Once held, the same feature serves every block until ReleaseMouse, so a repeated call
  // subscribes nothing twice.
  if (f00d0_) return DfuAccess::Held;
  if (!vesk_) return DfuAccess::Absent;
  // Cleared first so that a NotPresent left by an earlier call cannot turn a lost answer into
  // Absent.
  devio::clear_error();
  f00d0_ = devio::feature_as<devio::IFeature00d0DFU>(*vesk_, devio::IFeature00d0DFU::kId);
  if (!f00d0_) {
    return devio::error_record().err == devio::NotPresent ? DfuAccess::Absent : DfuAccess::NoAnswer;
  }
  devio::Subscriber<devio::IFeature00d0DFU::Report>::subscribe(f00d0_, devio::Delivery::RunLoop,
                                                               "");
  return DfuAccess::Held;
}

bool DevioMouseDriver::SendStartBlock(std::span<const uint8_t> block) {
  if (!f00d0_) return false;
  // The block is copied into the reused buffer because the library call takes a vector.
  block_.assign(block.begin(), block.end());
  int status = 0;
  lastDfuStatus_.reset();  // stays empty when the mouse does not answer
  if (!f00d0_->DFUStart(block_, &status)) return false;
  // Kept even when it reports an error, so lastDfuStatus shows the mouse's refusal.
  lastDfuStatus_ = static_cast<uint8_t>(status);
  if (devio::IFeature00d0DFU::IsDfuError(status)) {
    AppTrace("  IsDfuError returned true\n");
    return false;
  }
  return true;
}

bool DevioMouseDriver::SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) {
  if (!f00d0_) return false;
  block_.assign(block.begin(), block.end());
  return f00d0_->DFUSendPacket(packetNumber, block_);
}

void DevioMouseDriver::onDfuStatus(unsigned packetNumber, std::vector<devio::Byte> data) {
  using Dfu = devio::IFeature00d0DFU;
  // A report too short to hold the status byte is dropped without touching lastDfuStatus_.
  if (!events_ || data.size() <= Dfu::kStatusOffset) return;
  lastDfuStatus_ = data[Dfu::kStatusOffset];
  switch (data[Dfu::kStatusOffset]) {
    case Dfu::kStatusNext:
      events_->onNextBlockRequested(packetNumber);
      break;
    case Dfu::kStatusComplete:
      events_->onImageComplete();
      break;
    case Dfu::kStatusWait:
      break;  // the packet timer keeps running
    default:
      events_->onDfuError();
      break;
  }
}

void DevioMouseDriver::SendDfuRestart(uint8_t argument) {
  if (f00d0_) f00d0_->DFURestart(argument);
}

}  // namespace app
