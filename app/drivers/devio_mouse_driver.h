// The mouse update driver over the device library: follows the mouse on its cable in
// normal and bootloader mode, judges its firmware, sends it into its bootloader and
// streams the image blocks through its DFU feature, reporting to the dialog.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/mouse_driver.h"
#include "devio/features/ifeature00c2_dfu_control.h"
#include "devio/features/ifeature00d0_dfu.h"
#include "devio/idevice.h"
#include "devio/idevice_manager.h"
#include "devio/subscriber.h"

namespace app {

// Configuration item that admits directly attached HID devices.
inline constexpr unsigned kConfigDirectDevicesActive = 5;

class DevioMouseDriver : public IMouseDriver,
                         public devio::Subscriber<devio::IDeviceManager::RunLoopEvent>,
                         public devio::Subscriber<devio::IDeviceManager::ArrivalRemoval>,
                         public devio::Subscriber<devio::IFeature00d0DFU::Report> {
 public:
  // The library's manager (the process-wide facade's in the tool). It must produce
  // RunLoopEvent and ArrivalRemoval.
  using ManagerSource = std::function<std::shared_ptr<devio::IDeviceManager>()>;

  explicit DevioMouseDriver(ManagerSource manager);
  ~DevioMouseDriver() override;

  // IMouseDriver
  void Attach(CArvexDFUDlg& dialog) override;
  void ConfigureLibrary() override;
  void Connect() override;
  void ReplayKnownDevices() override;
  void RunLoopDelivery() override;
  bool HasMouse() const override { return vesk_ != nullptr; }
  void ReleaseMouse() override;
  void EnterBootloader() override;
  bool AcquireDfu() override;
  bool SendNextPacket(uint32_t n) override;
  void SendDfuRestart(uint8_t argument) override;
  void ChooseFailurePoint() override;

  // Library events.
  void onRunLoopEvent() override;
  void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override;
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override;
  void onDfuStatus(unsigned packetNumber, std::vector<devio::Byte> data) override;

  std::shared_ptr<devio::IDevice> mouse() const { return vesk_; }

 private:
  void OnVeskAttached();
  std::shared_ptr<devio::IDeviceManager> manager();

  ManagerSource source_;
  std::shared_ptr<devio::IDeviceManager> manager_;
  CArvexDFUDlg* dialog_ = nullptr;
  std::shared_ptr<devio::IDevice> vesk_;
  std::shared_ptr<devio::IFeature00c2DFUControl> f00c2_;
  std::shared_ptr<devio::IFeature00d0DFU> f00d0_;
  std::vector<devio::Byte> block_;  // reused for every block sent
};

}  // namespace app
