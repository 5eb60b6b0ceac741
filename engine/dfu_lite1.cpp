/*
 * Runs the wireless update of a paired device through its receiver. Initialize checks the battery,
 * restarts the device into its update mode and puts the receiver into the matching mode. Program
 * splits the image into 16-byte packets and sends each one through SendPacket, which resends until
 * the toggle bit matches and waits out lost links. Finish and Abort both leave the receiver's
 * mode, and only after a successful entry. For a recovery, ReadDeviceIdentity first has the
 * receiver search for any device waiting in its update mode and adopts the handle it finds.
 */
#include "engine/dfu_lite1.h"

#include <algorithm>

#include "engine/dfu_controller.h"
#include "engine/dfu_protocol_table.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/enumerator.h"
#include "engine/qrp_status.h"
#include "engine/receiver.h"
#include "engine/signal.h"
#include "engine/text.h"
#include "engine/wireless_device.h"
#include "platform/clock.h"

namespace engine {

namespace {
constexpr uint8_t kRegisterMode = 0xF0;
constexpr size_t kPacketData = 15;
}  // namespace

// The device index is the top byte of the handle; for example, handle 0x03000010 gives index 3.
uint8_t CDFULite1::DeviceIndex() const {
  return static_cast<uint8_t>(deviceHandle >> 24);
}

ROVASTATUS CDFULite1::EnterUpdateMode(uint8_t index) {
  DeviceRef ref = engine().Devices().Find(carrierHandle);
  auto* receiver = ref.as<CReceiver>();
  if (receiver == nullptr) return ROVA_INVALID_HANDLE;
  // The mode value is three bytes, "LT" and the index. Only a three-byte read-back that equals it
  // counts as entered.
  const std::vector<uint8_t> mode = {'L', 'T', index};
  receiver->SetRegister(kRegisterMode, mode);
  std::vector<uint8_t> readBack;
  if (receiver->GetRegister(kRegisterMode, 3, {0, 0, 0}, readBack) != ROVA_SUCCESS ||
      readBack != mode) {
    Log(kLogError, ":: DFU :: The receiver did not enter its wireless update mode");
    return ROVA_DEVICE_ERROR;
  }
  // Recorded so that LeaveUpdateMode sends "XIT" only when the mode was actually entered.
  inUpdateMode_ = true;
  return ROVA_SUCCESS;
}

void CDFULite1::LeaveUpdateMode() {
  // Clearing the flag first means a second call from Finish or Abort sends nothing, and a failed
  // entry is never undone.
  if (!inUpdateMode_) return;
  inUpdateMode_ = false;
  DeviceRef ref = engine().Devices().Find(carrierHandle);
  if (auto* receiver = ref.as<CReceiver>()) receiver->SetRegister(kRegisterMode, {'X', 'I', 'T'});
}

ROVASTATUS CDFULite1::WaitForLink() {
  // Wait returns the position in the list: 0 when the link came back, 1 on abort, and anything
  // else (the 258 time-out) means the link stayed lost.
  const int which = controller_.Wait(controller_.Wireless().totalAcceptableDelay,
                                     {DFUController::kEvtLinkUp, DFUController::kEvtAbort});
  if (which == 0) return ROVA_SUCCESS;
  if (which == 1) return ROVA_RESOURCE_ERROR;
  Log(kLogError, ":: DFU :: The link to the device did not come back");
  return ROVA_LINK_LOSS;
}

ROVASTATUS CDFULite1::Initialize() {
  Milestone(kMilestoneWirelessStarting);
  DeviceRef ref = engine().Devices().Find(deviceHandle);
  auto* device = ref.as<CWirelessDevice>();
  if (device == nullptr) return ROVA_DEVICE_ERROR;
  // An update that the battery cannot see through would leave the device without firmware.
  const int battery = device->Info().Battery;
  // Battery values 2 and 4 to 6 stop the job before anything changes on the device. The check
  // event carries 1 for value 2 and 2 for the others.
  if (battery == 2 || (battery >= 4 && battery <= 6)) {
    engine().Dispatcher().Send(deviceHandle, ROVA_EVT_DFU_BATTERY_CHECK, battery == 2 ? 1 : 2);
    Log(kLogWarning, ":: DFU :: The battery of the device is too low for an update");
    return ROVA_LOW_BATTERY;
  }
  // The device restarts into its update mode and announces itself again: only an
  // announcement after the switch tells that it is there (its link may never have looked
  // lost, so the link state tells nothing).
  const std::shared_ptr<Signal> announced = device->AnnouncedSignal();
  // A recovery target already sits in its update mode without an application, so it is neither
  // switched nor awaited.
  const bool restarts = (flags & kDfuFlagWithoutApplication) == 0;
  if (restarts) {
    // The signal is reset before the switch, so that an announcement from before the restart does
    // not count as the device showing up.
    announced->reset();
    const ROVASTATUS switched = device->SwitchToDfuMode();
    if (switched != ROVA_SUCCESS) return switched;
  }
  // Releases the device reference before the receiver exchange and the long wait that follows.
  ref = DeviceRef();
  const ROVASTATUS entered = EnterUpdateMode(DeviceIndex());
  if (entered != ROVA_SUCCESS) return entered;
  if (restarts) {
    const auto which =
        WaitAny({announced.get(), &controller_.StopSignal()}, controller_.Wireless().dfuAckWait);
    if (which != 0u) {
      Log(kLogError, ":: DFU :: The device did not show up in its update mode");
      return which ? ROVA_RESOURCE_ERROR : ROVA_DEVICE_ERROR;
    }
  }
  Milestone(kMilestoneWirelessInUpdateMode);
  return ROVA_SUCCESS;
}

ROVASTATUS CDFULite1::SendPacket(const std::array<uint8_t, 16>& packet, uint8_t& status) {
  // The settings are copied once per packet, so limits set by overrides apply from the next packet
  // on.
  const WirelessSettings settings = controller_.Wireless();
  const uint8_t toggle = packet[0] & kToggle;
  uint32_t attempts = 0;
  // Without a limit on attempts, a device that never acknowledges would hold the job (and
  // every other call, refused meanwhile) for ever: a packet gets as long as the device is
  // given to show up in its update mode.
  const auto giveUp = platform::clock().now() + settings.dfuAckWait;
  for (;;) {
    // The stop request is checked at the start of each round, including rounds that follow a
    // regained link.
    if (Stopping()) return ROVA_RESOURCE_ERROR;
    int code;
    std::array<uint8_t, 3> answer{};
    {
      DeviceRef ref = engine().Devices().Find(deviceHandle);
      auto* device = ref.as<CWirelessDevice>();
      if (device == nullptr) return ROVA_DEVICE_ERROR;
      code = device->LongCommandWrite(packet, answer);
    }
    // A lost link does not count as an attempt. The link is waited for, and the packet is resent
    // until the overall deadline passes.
    if (code == qrp::kErrLinkLoss) {
      const ROVASTATUS back = WaitForLink();
      if (back != ROVA_SUCCESS) return back;
      if (platform::clock().now() >= giveUp) {
        Log(kLogError, ":: DFU :: The link to the device keeps being lost");
        return ROVA_LINK_LOSS;
      }
      continue;
    }
    ++attempts;
    if (code == qrp::kSuccess) {
      status = answer[0];
      if (status & kStatusRefused) {
        Log(kLogError, ":: DFU :: The device refused the image");
        return ROVA_GENERIC_DFU_ERROR;
      }
      // A matching toggle means the device took this packet. A stale toggle (still the previous
      // packet's) counts as a retry, and the packet is sent again.
      if ((status & kToggle) == toggle) {
        ++packetsSent_;
        return ROVA_SUCCESS;
      }
      ++packetsRetried_;
    } else {
      ++packetsFailed_;
    }
    // With a limit, for example 3, the third unacknowledged attempt gives up. With a limit of 0,
    // only the dfuAckWait deadline ends the retries.
    if ((settings.maxSinglePacketAttempts != 0 && attempts >= settings.maxSinglePacketAttempts) ||
        (settings.maxSinglePacketAttempts == 0 && platform::clock().now() >= giveUp)) {
      Log(kLogError, ":: DFU :: Packet not acknowledged after %u attempts", attempts);
      return ROVA_GENERIC_DFU_ERROR;
    }
    // SleepUnless returning true means a stop was requested during the ping delay.
    if (SleepUnless(&controller_.StopSignal(), settings.pingDelay)) return ROVA_RESOURCE_ERROR;
  }
}

ROVASTATUS CDFULite1::Program(FirmwarePackage& package) {
  const auto started = platform::clock().now();
  // Overrides are applied before sending, so this job and later jobs use the package's timings.
  controller_.ApplyWirelessOverrides(package.overrides);
  Milestone(kMilestoneWirelessSending);
  const std::vector<uint8_t>& image = package.image;
  // The packet count is the ceiling of size/15. For example, a 31-byte image gives 3 packets, and
  // the last one carries 1 byte followed by 14 bytes of 0xFF.
  const size_t count = (image.size() + kPacketData - 1) / kPacketData;
  LineProgress progress(count);
  // An empty image yields zero packets: the loop is skipped and the job fails.
  ROVASTATUS status = count == 0 ? ROVA_RESOURCE_ERROR : ROVA_SUCCESS;
  for (size_t i = 0; i < count && status == ROVA_SUCCESS; ++i) {
    std::array<uint8_t, 16> packet;
    packet.fill(0xFF);
    // Packet parity sets the toggle, so packets 0, 1, 2 carry toggles 0, 1, 0.
    packet[0] = static_cast<uint8_t>((i & 1) ? kToggle : 0);
    const bool last = i + 1 == count;
    if (last) packet[0] |= kLastPacket;
    const size_t from = i * kPacketData;
    const size_t n = std::min(kPacketData, image.size() - from);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), n, packet.begin() + 1);
    uint8_t answer = 0;
    status = SendPacket(packet, answer);
    if (status != ROVA_SUCCESS) break;
    // Only a non-zero percent from the line counter is reported.
    if (const int percent = progress.lineWritten(); percent != 0) Progress(percent);
    if (!last) continue;
    // The device checks the whole image before it takes the signature packet: ask again
    // until it tells, for as long as its check may take.
    const auto deadline = platform::clock().now() + controller_.Wireless().crcWait;
    // The last packet is resent every ping delay until its answer carries the signature bit, or
    // crcWait runs out.
    while (!(answer & kStatusSignature)) {
      if (platform::clock().now() >= deadline) {
        Log(kLogError, ":: DFU :: The device did not confirm the image");
        status = ROVA_GENERIC_DFU_ERROR;
        break;
      }
      if (SleepUnless(&controller_.StopSignal(), controller_.Wireless().pingDelay)) {
        status = ROVA_RESOURCE_ERROR;
        break;
      }
      status = SendPacket(packet, answer);
      if (status != ROVA_SUCCESS) break;
    }
    if (status == ROVA_SUCCESS) ++signaturePackets_;
  }
  if (status == ROVA_SUCCESS) Milestone(kMilestoneWirelessSent);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now() - started)
          .count();
  ROVA_DEVICE_INFO info{};
  // The device name is read only for the statistics line, which is written for success and failure
  // alike.
  engine().Devices().GetDeviceInfo(deviceHandle, info);
  Log(kLogEvent, status == ROVA_SUCCESS ? ":: DFU :: DFU EXECUTED" : ":: DFU :: DFU Failed!");
  EngineLog::instance().writeStatistics(WirelessStatisticsLine(
      recordText(info.Name), NextDfuAttempt(), status == ROVA_SUCCESS, elapsed, packetsSent_,
      packetsFailed_, packetsRetried_, signaturePackets_,
      status == ROVA_SUCCESS ? "" : Rova_ErrorToString(status)));
  return status;
}

ROVASTATUS CDFULite1::Finish() {
  Milestone(kMilestoneWirelessDone);
  LeaveUpdateMode();
  return ROVA_SUCCESS;
}

ROVASTATUS CDFULite1::Abort(ROVASTATUS code) {
  LeaveUpdateMode();
  return code;
}

ROVASTATUS CDFULite1::ReadDeviceIdentity(FirmwareVersion& version, ROVA_HANDLE& handle) {
  if (flags & kDfuFlagWithoutApplication) {
    // A device left in its update mode does not announce itself: the receiver looks for it.
    {
      DeviceRef ref = engine().Devices().Find(carrierHandle);
      auto* receiver = ref.as<CReceiver>();
      if (receiver == nullptr) return ROVA_DEVICE_ERROR;
      // A zero wait consumes any recovery-found event left from earlier, so only a find after this
      // search counts.
      controller_.Wait(std::chrono::milliseconds(0), {DFUController::kEvtRecoveryFound});
      receiver->StartRecoverySearch();
    }
    const ROVASTATUS entered = EnterUpdateMode(kWirelessAnyDevice);
    if (entered != ROVA_SUCCESS) return entered;
    // Anything other than the found event, whether abort or time-out, ends the recovery as a
    // device error.
    if (controller_.Wait(controller_.Wireless().dfuAckWait,
                         {DFUController::kEvtRecoveryFound, DFUController::kEvtAbort}) != 0) {
      return ROVA_DEVICE_ERROR;
    }
    DeviceRef ref = engine().Devices().Find(carrierHandle);
    auto* receiver = ref.as<CReceiver>();
    if (receiver == nullptr) return ROVA_DEVICE_ERROR;
    // The job continues with the device the receiver found, and milestone events name the receiver
    // unless an event handle was already set.
    deviceHandle = receiver->RecoveryFound();
    if (eventHandle == 0) eventHandle = carrierHandle;
  }
  DeviceRef ref = engine().Devices().Find(deviceHandle);
  if (!ref) return ROVA_DEVICE_ERROR;
  ref->ReadFirmwareInfo();
  // A firmware number of 0 means the device's firmware information could not be read.
  if (ref->FirmwareNumber() == 0) return ROVA_DEVICE_ERROR;
  version = FirmwareVersionOf(ref->Info());
  handle = deviceHandle;
  return ROVA_SUCCESS;
}

}  // namespace engine
