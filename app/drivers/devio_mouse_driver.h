// The mouse update driver over the device library: follows the mouse on its cable in
// normal and bootloader mode, judges its firmware, sends it into its bootloader and
// carries the dialog's blocks to its DFU feature, reporting through IMouseEvents.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
  void Attach(IMouseEvents& events) override;
  void Detach() override;
  void ConfigureLibrary() override;
  void Connect() override;
  void ReplayKnownDevices() override;
  void RunLoopDelivery() override;
  bool HasMouse() const override { return vesk_ != nullptr; }
  void ReleaseMouse() override;
  void EnterBootloader() override;
  DfuAccess AcquireDfu() override;
  bool HasDfu() const override { return f00d0_ != nullptr; }
  bool SendStartBlock(std::span<const uint8_t> block) override;
  bool SendBlock(uint32_t packetNumber, std::span<const uint8_t> block) override;
  void SendDfuRestart(uint8_t argument) override;
  std::string firmwareText() const override { return firmwareText_; }
  std::optional<uint8_t> lastDfuStatus() const override { return lastDfuStatus_; }

  // Library events.
  void onRunLoopEvent() override;
  void onDeviceArrival(std::shared_ptr<devio::IDevice> device) override;
  void onDeviceRemoval(std::shared_ptr<devio::IDevice> device) override;
  void onDfuStatus(unsigned packetNumber, std::vector<devio::Byte> data) override;

  // The mouse held (m_vesk), for the profile backup.
  std::shared_ptr<devio::IDevice> mouse() const { return vesk_; }

 private:
  // Reads and judges a normal-mode mouse that has just been taken up.
  void onVeskAttached();
  std::shared_ptr<devio::IDeviceManager> manager();

  ManagerSource source_;
  std::shared_ptr<devio::IDeviceManager> manager_;
  // Read on library threads (the run-loop signal), changed on the dialog's thread: the
  // mutex keeps a signal from reaching events that are being detached.
  std::mutex eventsMutex_;
  IMouseEvents* events_ = nullptr;
  std::shared_ptr<devio::IDevice> vesk_;
  std::shared_ptr<devio::IFeature00c2DFUControl> f00c2_;
  std::shared_ptr<devio::IFeature00d0DFU> f00d0_;
  std::vector<devio::Byte> block_;  // reused for every block sent
  std::string firmwareText_;
  std::optional<uint8_t> lastDfuStatus_;
};

}  // namespace app
