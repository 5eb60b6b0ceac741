// The wireless update protocol: a paired device flashed through its receiver.
//
// The receiver is put into its wireless update mode for the device (register 0xF0 "LT" and
// the device index, read back to be sure; index 0x75 lets it look for any device waiting in
// its update mode, as a recovery does), and the image goes over the air in 16-byte packets,
// each one long write of the device's register 0xE2:
//
//   packet [0]    control: bit 0 the packet's toggle (its number's parity), bit 1 the last
//                 packet, which carries the image's signature
//   packet [1..15] 15 image bytes; the last packet is padded with 0xFF
//
// The first status byte of each answer acknowledges: bit 0 is the toggle of the packet the
// device took, bit 1 tells that it took the signature packet (the image is whole and
// checked), bit 3 that it refuses the image. A packet that is not acknowledged is sent again
// after the ping delay; a lost link is waited out. "XIT" ends the mode.
#pragma once

#include <array>
#include <cstdint>

#include "engine/dfu_protocol.h"

namespace engine {

class CReceiver;
class CWirelessDevice;

inline constexpr uint8_t kWirelessAnyDevice = 0x75;

class CDFULite1 final : public DFUReceiverToDevice {
 public:
  using DFUReceiverToDevice::DFUReceiverToDevice;

  ROVASTATUS Initialize() override;
  ROVASTATUS Program(FirmwarePackage& package) override;
  ROVASTATUS Finish() override;
  ROVASTATUS Abort(ROVASTATUS code) override;
  // The device's own firmware information. A recovery first has the receiver look for a
  // device waiting in its update mode and takes the one it finds.
  ROVASTATUS ReadDeviceIdentity(FirmwareVersion& version, ROVA_HANDLE& handle) override;

  // The control byte and status bits of the packets.
  static constexpr uint8_t kToggle = 0x01;
  static constexpr uint8_t kLastPacket = 0x02;
  static constexpr uint8_t kStatusSignature = 0x02;
  static constexpr uint8_t kStatusRefused = 0x08;

 protected:
  ROVA_HANDLE ProgressHandle() const override { return deviceHandle; }

 private:
  // The receiver's wireless update mode: "LT" + index, verified by reading it back.
  ROVASTATUS EnterUpdateMode(uint8_t index);
  void LeaveUpdateMode();
  // Sends one packet until the device acknowledges it; its status byte in `status`.
  ROVASTATUS SendPacket(const std::array<uint8_t, 16>& packet, uint8_t& status);
  ROVASTATUS WaitForLink();
  uint8_t DeviceIndex() const;

  int packetsSent_ = 0;
  int packetsFailed_ = 0;
  int packetsRetried_ = 0;
  int signaturePackets_ = 0;
  bool inUpdateMode_ = false;
};

}  // namespace engine
