#include "app/drivers/devio_mouse_driver.h"

#include <cstdlib>

#include "app/app_trace.h"
#include "app/arvex_dfu_dlg.h"
#include "app/dialog_ids.h"
#include "app/drivers/mouse_version.h"
#include "devio/delivery.h"
#include "devio/error_record.h"
#include "devio/feature.h"
#include "devio/ifeature0003_firmware_info.h"
#include "platform/usb_ids.h"

namespace app {
namespace {

constexpr int kSecondFirmwareType = 6;
constexpr uint8_t kDfuStatusNext = 1;
constexpr uint8_t kDfuStatusComplete = 2;
constexpr uint8_t kDfuStatusWait = 3;

// The removal names the device the manager announced; another mouse of the same kind may
// come and go while ours stays.
bool SameDevice(const std::shared_ptr<devio::IDevice>& a,
                const std::shared_ptr<devio::IDevice>& b) {
  if (a == b) return true;
  return a && b && !a->path().empty() && a->path() == b->path();
}

}  // namespace

DevioMouseDriver::DevioMouseDriver(ManagerSource manager) : source_(std::move(manager)) {}

DevioMouseDriver::~DevioMouseDriver() = default;

std::shared_ptr<devio::IDeviceManager> DevioMouseDriver::manager() {
  if (!manager_ && source_) manager_ = source_();
  return manager_;
}

void DevioMouseDriver::Attach(CArvexDFUDlg& dialog) {
  dialog_ = &dialog;
}

void DevioMouseDriver::ConfigureLibrary() {
  if (auto m = manager()) m->config_set(kConfigDirectDevicesActive, true);
}

void DevioMouseDriver::Connect() {
  auto m = manager();
  if (!m) return;
  devio::Subscriber<devio::IDeviceManager::RunLoopEvent>::subscribe(m, devio::Delivery::Immediate,
                                                                    "CArvexDFUDlg::RunLoopEvent");
  devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>::subscribe(m, devio::Delivery::RunLoop,
                                                                      "");
}

void DevioMouseDriver::ReplayKnownDevices() {
  auto m = manager();
  if (!m) return;
  for (const auto& device : m->devices()) onDeviceArrival(device);
}

void DevioMouseDriver::RunLoopDelivery() {
  if (auto m = manager()) m->call_event_from_runloop();
}

void DevioMouseDriver::onRunLoopEvent() {
  // Any library thread: only hand the work to the dialog's thread.
  if (dialog_) dialog_->window().PostMessage(kMsgRunLoop, 0, 0);
}

void DevioMouseDriver::onDeviceArrival(std::shared_ptr<devio::IDevice> device) {
  if (dialog_->m_mouseRetries >= kMaxMouseRetries || !device || vesk_) return;
  const uint16_t pid = device->pid();
  if (pid == platform::usb_ids::kMouseBootloaderPid) {
    vesk_ = std::move(device);
    dialog_->OnVeskBootLoaderAttached();
  } else if (pid == platform::usb_ids::kMousePid) {
    vesk_ = std::move(device);
    OnVeskAttached();
  }
}

void DevioMouseDriver::onDeviceRemoval(std::shared_ptr<devio::IDevice> device) {
  if (!vesk_ || !device || !SameDevice(device, vesk_)) return;
  const uint16_t pid = device->pid();
  if (pid == platform::usb_ids::kMouseBootloaderPid) {
    dialog_->OnVeskBootLoaderDetached();
  } else if (pid == platform::usb_ids::kMousePid) {
    dialog_->OnVeskDetached();
  }
}

void DevioMouseDriver::OnVeskAttached() {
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
  const auto version = ParseMouseVersion(text);
  if (!version) return;
  AppTrace("f0003=>GetFwFormattedVersion: minor=%d, build=%d\n", version->minor, version->build);
  AppTrace("  current state is %d\n", dialog_->m_state);
  uint16_t secondBuild = 0;
  if (!f0003->GetFwInfoByType(kSecondFirmwareType, nullptr, nullptr, &secondBuild, nullptr,
                              nullptr)) {
    return;
  }
  dialog_->OnVeskJudged(version->value(), MouseFirmwareCurrent(version->value(), secondBuild));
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
  // lost command would otherwise leave the dialog waiting for that for ever.
  if (!f00c2_->EnterDFU(1, 0)) {
    AppTrace("  enter DFU failed\n");
    dialog_->OnBootloaderEntryFailed();
  }
}

bool DevioMouseDriver::AcquireDfu() {
  if (f00d0_) return true;
  if (!vesk_) return false;
  devio::clear_error();
  f00d0_ = devio::feature_as<devio::IFeature00d0DFU>(*vesk_, devio::IFeature00d0DFU::kId);
  if (!f00d0_) {
    // A mouse that says it has no DFU feature is left alone until a device event moves the
    // dialog on. One that did not answer the lookup is a failed attempt like a lost block:
    // otherwise a silent mouse would hold the dialog in its state for ever, with Close
    // refused, instead of reaching the final error after the last retry.
    if (devio::error_record().err != devio::NotPresent) {
      AppTrace("  unable to get feature 0x00D0. Retrying after delay\n");
      dialog_->window().SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
    }
    return false;
  }
  devio::Subscriber<devio::IFeature00d0DFU::Report>::subscribe(f00d0_, devio::Delivery::RunLoop,
                                                               "");
  return true;
}

bool DevioMouseDriver::SendNextPacket(uint32_t n) {
  AppTrace("CArvexDFUDlg::SendNextPacket (%d)\n", n);
  if (!f00d0_) {
    AppTrace("  m_f00d0 is null\n");
    return false;
  }
  FirmwareImages& images = dialog_->images();
  const auto packet = images.NextPacket(n + 1);
  if (!packet) {
    AppTrace("  nextPacket is null\n");
    return false;
  }
  block_.assign(packet->begin(), packet->end());

  bool ok;
  if (images.current()->sendOffset == 0) {
    int status = 0;
    ok = f00d0_->DFUStart(block_, &status);
    if (ok && status > kDfuStatusWait) {
      AppTrace("  IsDfuError returned true\n");
      ok = false;
    }
  } else {
    ok = f00d0_->DFUSendPacket(n, block_);
  }

  IDialogWindow& window = dialog_->window();
  if (dialog_->m_mouseFailuresLeft > 0 &&
      dialog_->m_mouseFailAt <= static_cast<uint32_t>(window.ProgressPos()) + kPacketSize) {
    AppTrace("-- Simulate mouse DFU failure at %d percent \n", dialog_->m_mouseFailAt);
    --dialog_->m_mouseFailuresLeft;
    dialog_->m_failSimulated = true;
    ok = false;
  }

  if (!ok) {
    AppTrace("  DFUSendPacket failed. Retrying after delay\n");
    window.SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
    return false;
  }
  images.AcknowledgePacket();
  window.SetProgressPos(window.ProgressPos() + static_cast<int>(kPacketSize));
  window.SetTimer(kTimerPacket, kPacketTimeoutMs);
  return true;
}

void DevioMouseDriver::onDfuStatus(unsigned packetNumber, std::vector<devio::Byte> data) {
  if (data.size() <= devio::IFeature00d0DFU::kStatusOffset) return;
  switch (data[devio::IFeature00d0DFU::kStatusOffset]) {
    case kDfuStatusNext:
      if (!dialog_->m_failSimulated) SendNextPacket(packetNumber);
      break;
    case kDfuStatusComplete:
      dialog_->OnImageComplete();
      break;
    case kDfuStatusWait:
      break;  // the packet timer keeps running
    default:
      dialog_->window().SetTimer(kTimerDfuRetry, kDfuRetryDelayMs);
      break;
  }
}

void DevioMouseDriver::SendDfuRestart(uint8_t argument) {
  if (f00d0_) f00d0_->DFURestart(argument);
}

void DevioMouseDriver::ChooseFailurePoint() {
  const uint32_t total = dialog_->images().progressTotal();
  dialog_->m_mouseFailAt = static_cast<uint32_t>(std::rand() % 100) * total / 100;
}

}  // namespace app
