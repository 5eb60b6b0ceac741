// The receiver update driver over the receiver update engine's C interface: starts the
// engine, turns its callback into the dialog's receiver events (posted messages), reads and
// classifies device records, and passes on the dialog's engine commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/receiver_driver.h"
#include "engine/rova_api.h"

namespace app {

// The text in a paired device's name that tells the mouse apart from other devices.
inline constexpr char kMouseModelDesignation[] = "Tessaro";

class RovaReceiverDriver final : public IReceiverDriver {
 public:
  RovaReceiverDriver() = default;
  // Detaches: the engine outlives the driver and may still call back.
  ~RovaReceiverDriver() override;
  RovaReceiverDriver(const RovaReceiverDriver&) = delete;
  RovaReceiverDriver& operator=(const RovaReceiverDriver&) = delete;

  void Start(IReceiverEvents& events) override;
  void Detach() override;
  std::optional<ReceiverSideDevice> Describe(EngineHandle handle) override;
  std::optional<ReceiverFirmware> ReadFirmware(EngineHandle handle) override;
  void OpenPairingLock(EngineHandle receiver) override;
  void DisconnectDevice(EngineHandle device) override;
  bool ForceUpdate(EngineHandle receiver, const std::string& hexPath) override;

  // The engine's callback. The engine is process-wide and has no way to take a callback
  // back, so the callback reaches the driver attached at the time through a process-wide
  // route, never through the context pointer: a driver that is gone is never touched.
  static int OnEngineEvent(void* context, ROVA_HANDLE handle, ROVA_EVENT event, uint32_t param);

 private:
  // Reads a record; the engine's constant record stands for the generic receiver's handle.
  static std::optional<ROVA_DEVICE_INFO> Record(EngineHandle handle);

  IReceiverEvents* events_ = nullptr;  // set between Start and Detach
};

}  // namespace app
