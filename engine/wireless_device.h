// A wireless device paired to a receiver, reached through the receiver's channel with its
// device index. It speaks either the register protocol or the feature protocol; which one is
// asked once and remembered.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/device.h"
#include "engine/signal.h"

namespace engine {

class CReceiver;

// Protocol versions of a paired device.
inline constexpr int kProtocolUnknown = -1;
inline constexpr int kProtocolRegister = 0;
inline constexpr int kProtocolFeature2 = 1;
inline constexpr int kProtocolFeature4 = 2;

// Link states.
inline constexpr int kLinkUnknown = 0;
inline constexpr int kLinkUp = 1;
inline constexpr int kLinkLost = 2;

// What an arrival notification (sub-id 0x41) carries after its header.
struct ArrivalPayload {
  uint8_t protocol = 0;    // pairing protocol
  uint8_t typeNibble = 0;  // device type
  bool linkLost = false;   // bit 6 of the type byte
  uint16_t productId = 0;  // wireless product id (little-endian on the wire)
  uint8_t productHigh = 0;

  static ArrivalPayload From(const std::vector<uint8_t>& report);
};

class CWirelessDevice final : public CDevice {
 public:
  CWirelessDevice(Engine& engine, CReceiver& receiver, uint8_t index, int32_t devType);
  ~CWirelessDevice() override;

  // The DevType of a new device from its arrival notification.
  static int32_t DevTypeFor(const ArrivalPayload& arrival);
  // ModelID and RadioType from an arrival of this pairing protocol.
  static uint32_t ModelIdFor(const ArrivalPayload& arrival);
  static int32_t RadioTypeFor(const ArrivalPayload& arrival, int receiverFamily);

  // Fills in the record before the device is registered; false for a pairing protocol the
  // engine does not serve (the object is then dropped).
  bool Initialize(const ArrivalPayload& arrival);
  // Follows the link state of an arrival; true when the model is unchanged (or the device is
  // in a job), i.e. the object stays.
  bool UpdateLink(const ArrivalPayload& arrival);

  uint8_t Index() const { return index_; }
  CReceiver& Receiver() const { return receiver_; }
  int LinkState() const { return link_; }
  std::shared_ptr<Signal> LinkUpSignal() const { return linkUp_; }
  std::shared_ptr<Signal> LinkLostSignal() const { return linkLost_; }
  // Set (auto reset) by every arrival that announces the device linked, also one that
  // changes nothing: a device that restarts announces itself again, whether or not the
  // receiver saw its link drop.
  std::shared_ptr<Signal> AnnouncedSignal() const { return announced_; }

  // Register access through the receiver, with the device's index. Refused with 10 (raw -9)
  // while the link is lost; sets also while it is not yet known to be up.
  ROVASTATUS GetRegister(uint8_t address, size_t length, const std::array<uint8_t, 3>& params,
                         std::vector<uint8_t>& payload, int* raw = nullptr) override;
  ROVASTATUS SetRegister(uint8_t address, const std::vector<uint8_t>& payload,
                         int* raw = nullptr) override;
  // One feature-protocol call (software id 2).
  ROVASTATUS FeatureCall(uint8_t featureIndex, uint8_t function,
                         const std::array<uint8_t, 16>& params, std::array<uint8_t, 16>& result,
                         int* raw = nullptr);
  // One wireless update packet: a long write of register 0xE2 (logged as "DVC-SETCMD" and
  // "DVC-RESCMD"); the channel's status code, -9 without sending unless the link is up.
  int LongCommandWrite(const std::array<uint8_t, 16>& packet, std::array<uint8_t, 3>& status);
  // The device's index of a feature (0: absent); -1 when the lookup failed.
  int LookupFeature(uint16_t featureId);

  bool OwnsKey(KeyMode, const std::string&) const override { return false; }
  bool OwnsWireless(ROVA_HANDLE receiver, uint8_t index) const override;
  ROVASTATUS ReadFirmwareInfo() override;
  ROVASTATUS Unpair() override;

  // Asked once; -1 while unknown.
  int ProtocolVersion();
  // Reads the battery code (not stored when the device does not answer).
  int ReadBattery();
  // The battery code of a register 0x0D or 0x07 payload.
  static int BatteryFromMileage(const uint8_t* payload);
  static int BatteryFromStatus(const uint8_t* payload);
  // Stores a battery code; sends the battery event when it changed and the device is
  // announced.
  void StoreBattery(int code);

  // Register 0xB5 reads through the receiver: name and pairing record.
  void FetchDeviceName();
  void FetchPairingInfo();

  // Puts the device into its update mode: 0, or 2 when its protocol is unknown.
  ROVASTATUS SwitchToDfuMode();

  // Called on the receiver's dispatcher thread.
  void OnDeviceStatusNotification(const std::vector<uint8_t>& report);
  void OnPowerUp();

 private:
  CReceiver& receiver_;
  const uint8_t index_;
  std::atomic<int> link_{kLinkUnknown};
  std::shared_ptr<Signal> linkUp_ = std::make_shared<Signal>(true);
  std::shared_ptr<Signal> linkLost_ = std::make_shared<Signal>(true);
  std::shared_ptr<Signal> announced_ = std::make_shared<Signal>(false);
  std::atomic<int> protocol_{kProtocolUnknown};
  std::mutex featureMutex_;
  uint8_t firmwareFeature_ = 255;  // 255: not looked up
  uint8_t batteryFeature_ = 255;
  uint8_t dfuFeature_ = 255;
  std::atomic<int> batteryFailures_{0};
  uint16_t productId_ = 0;
};

}  // namespace engine
