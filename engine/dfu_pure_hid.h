// The receiver bootloader protocols. A receiver in application mode is asked into its
// bootloader ("ICP"), whose HID collection (usage page 0xFFB0) then takes one 33-byte
// command report at a time and answers each with one report of the same layout:
//
//   [0] report id 0, [1] command (T), [2] address high, [3] address low, [4] size (S),
//   [5..32] 28 data bytes, zero-filled
//
// The answer echoes the command in byte 1, or carries an error code there.
//
//   CDFUPureHid      page erase (0x30), one line per write (0x20), the line at address 0 last
//   CDFUDuckyHid     whole-window erase, lines written eight at a time through a 128-byte RAM
//                    buffer and programmed together, then an image check (all 0xD0 / 0xC0)
//   CDFUPicoGoldie   as CDFUDuckyHid; another default identity (the Arvex Tessaro's receiver)
//
// The image is checked before anything changes: its records when the job starts, and its
// lines against the memory window the bootloader reports before the erase, so that an image
// the bootloader cannot take never leaves a receiver erased.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/dfu_protocol.h"
#include "engine/hex_image.h"

namespace engine {

class CHidDevice;

// One bootloader command or answer.
struct BootFrame {
  uint8_t command = 0;
  uint16_t address = 0;
  uint8_t size = 0;
  std::array<uint8_t, kDataLineCapacity> data{};

  static BootFrame Make(uint8_t command, uint16_t address, uint8_t size,
                        std::initializer_list<uint8_t> data = {});
  std::vector<uint8_t> Report() const;  // 33 bytes, report id 0 first
  static BootFrame FromReport(const std::vector<uint8_t>& report);
  // "T[%02x], A[%02x%02x], S[%02x] %s": the trace form of the log.
  std::string Describe() const;
};

// Bootloader commands.
inline constexpr uint8_t kBootWindow = 0x80;
inline constexpr uint8_t kBootFlash = 0xD0;  // data[0]: 0 erase, 1 program, 2 clear, 3 check
inline constexpr uint8_t kBootWriteBuffer = 0xC0;
inline constexpr uint8_t kBootLeave = 0x70;
inline constexpr uint8_t kBootIdentity = 0x50;
inline constexpr uint8_t kBootIdentityAlt = 0xA0;
inline constexpr uint8_t kBootErasePage = 0x30;
inline constexpr uint8_t kBootWriteLine = 0x20;
inline constexpr uint8_t kBootReadBack = 0x10;
inline constexpr uint8_t kFlashErase = 0x00;
inline constexpr uint8_t kFlashProgram = 0x01;
inline constexpr uint8_t kFlashClear = 0x02;
inline constexpr uint8_t kFlashCheck = 0x03;

// The identity text of a bootloader: "RQR39.02_B0034" (prefix, number, point, release,
// underscore, a letter, build), hexadecimal digits. std::nullopt without a firmware number.
std::optional<FirmwareVersion> ParseBootloaderIdentity(const uint8_t* text, size_t length);

class CDFUPureHid : public DFUHostToReceiver {
 public:
  using DFUHostToReceiver::DFUHostToReceiver;

  ROVASTATUS SetPackage(const FirmwarePackage& package) override;
  ROVASTATUS Initialize() override;
  ROVASTATUS Program(FirmwarePackage& package) override;
  ROVASTATUS Finish() override;
  ROVASTATUS Abort(ROVASTATUS code) override;
  ROVASTATUS ReadDeviceIdentity(FirmwareVersion& version, ROVA_HANDLE& handle) override;

  // The lines Initialize kept for Program (tests).
  const std::vector<DataLine>& Lines() const { return lines_; }

 protected:
  virtual ROVASTATUS WriteImage(CHidDevice& device);
  // 0, 2 when the receiver is gone, 11 when the job is being stopped (nothing was sent).
  virtual ROVASTATUS EnterBootloader();
  virtual void LeaveBootloader();
  virtual std::optional<FirmwareVersion> ReadBootloaderIdentity(CHidDevice& device);
  virtual ROVASTATUS Erase(CHidDevice& device);
  virtual LineGrouping Grouping() const { return LineGrouping::None; }
  // The lines of the image inside the window: 0, or 11.
  ROVASTATUS FilterHex();

  // One exchange: true when an answer came within the time-out (it is in `answer`). An
  // answer that echoes the command byte of an earlier command that timed out, and not this
  // command's, is that command's late answer: it is dropped and the wait goes on.
  bool Transfer(CHidDevice& device, const BootFrame& request, BootFrame& answer,
                std::chrono::milliseconds timeout);
  std::optional<FirmwareVersion> AskIdentity(CHidDevice& device);
  // A line written: counts the packet and reports progress.
  void LineWritten();

  std::vector<DataLine> lines_;
  int packetsSent_ = 0;

 private:
  ROVASTATUS WriteOneLine(CHidDevice& device, uint16_t address, const uint8_t* data, uint8_t length,
                          std::chrono::milliseconds timeout);

  // After a stop: waits a little for the bootloader that "ICP" sent for, so that Abort can
  // restart the receiver's application. 8 either way.
  ROVASTATUS AwaitBootloaderAfterStop();

  bool icpSent_ = false;  // "ICP" went out (or may have): the receiver is on its way
  std::optional<LineProgress> progress_;
  std::vector<uint8_t> unanswered_;  // command bytes of requests that timed out, newest last
};

class CDFUDuckyHid : public CDFUPureHid {
 public:
  using CDFUPureHid::CDFUPureHid;

 protected:
  ROVASTATUS WriteImage(CHidDevice& device) override;
  ROVASTATUS Erase(CHidDevice& device) override;
  std::optional<FirmwareVersion> ReadBootloaderIdentity(CHidDevice& device) override;
  LineGrouping Grouping() const override { return LineGrouping::RamBuffer; }
  // The identity a bootloader that tells none is given.
  virtual FirmwareVersion DefaultIdentity() const;
};

// The Tessaro receiver's bootloader: the RAM-buffer protocol of CDFUDuckyHid, told apart only
// by the identity it is given when it tells none.
class CDFUPicoGoldie final : public CDFUDuckyHid {
 public:
  using CDFUDuckyHid::CDFUDuckyHid;

 protected:
  FirmwareVersion DefaultIdentity() const override;
};

}  // namespace engine
