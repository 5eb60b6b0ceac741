// A USB receiver in application mode: its command channel, the scan that makes it announce
// its paired devices, the notifications that keep those devices current, and the receiver
// operations of the API (pairing lock, unpair).
//
// Four families share this code: Rova (family 4) and Rova gaming (9, the Tessaro's
// receiver), Trine (2, 3 and 10) and Corvell (0). They differ in name, whether the serial is
// read, the pairing lock's register and notification, unpairing, and which notifications
// they act on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/qrp_channel.h"
#include "platform/hid.h"

namespace engine {

class CWirelessDevice;
enum class NameFamily;

class CReceiver : public CDevice {
 public:
  // `key` is the physical device all the receiver's collections share.
  CReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId, int familyCode);
  ~CReceiver() override;

  int FamilyCode() const { return familyCode_; }
  CQRPDevice& Channel() { return channel_; }

  // Fills in the record once every required collection is open.
  void Describe(const platform::hid::Caps& caps);
  // Starts the channel, reads serial and version, and announces the receiver.
  void Start() override;
  // Stops the channel and reports the removal.
  void Stop() override;
  void PrepareDelete() override;

  // Registers of the receiver itself (device index 0xFF), with the engine's trace lines.
  ROVASTATUS GetRegister(uint8_t address, size_t length, const std::array<uint8_t, 3>& params,
                         std::vector<uint8_t>& payload, int* raw = nullptr) override;
  ROVASTATUS SetRegister(uint8_t address, const std::vector<uint8_t>& payload,
                         int* raw = nullptr) override;
  bool OwnsKey(KeyMode mode, const std::string& key) const override;
  ROVASTATUS ReadFirmwareInfo() override;
  // 0 closes the lock, 1 to 254 open it for that many seconds, anything else answers 1.
  ROVASTATUS OpenPairingLock(int seconds) override;
  // Unpairs the device with that index (3 where the family cannot).
  virtual ROVASTATUS UnpairIndex(uint8_t index) = 0;

  // Asks the receiver to announce every paired device (a replay), and retries through the
  // notification thread's timer while some have not been announced.
  void Scan();
  void RetryScan();
  int DevicesToAnnounce() const;

  // The recovery search of an update job: the next device to arrive belongs to it.
  void StartRecoverySearch();
  bool InRecoverySearch() const { return recoverySearch_; }
  ROVA_HANDLE RecoveryFound() const { return recoveryFound_; }

  // Called on the channel's dispatcher thread.
  void OnNotification(const std::vector<uint8_t>& report);

 protected:
  virtual const char* NameFormat() const = 0;
  virtual NameFamily NameCounter() const = 0;
  virtual bool ReadsSerial() const { return false; }
  virtual uint8_t LockStatusSubId() const { return 0x4A; }
  virtual const char* IntakeFormat() const = 0;
  virtual ROVASTATUS WriteLock(bool open, uint8_t seconds);
  // Before a lock opens: its status notifications must be heard.
  void SwitchNotificationsOn();
  // Notifications beyond arrival and lock status; the base handles 0x07 and 0x0D for every
  // paired device.
  virtual void OnOtherNotification(const std::vector<uint8_t>& report);

  void OnDeviceArrival(const std::vector<uint8_t>& report);
  void OnLockStatus(const std::vector<uint8_t>& report);
  void OnBatteryNotification(CWirelessDevice& device, const std::vector<uint8_t>& report);
  void OnePairedDeviceAnnounced();
  void DeleteDevice(uint8_t index);

 private:
  const std::string key_;
  const uint16_t vendorId_;
  const uint16_t productId_;
  const int familyCode_;
  CQRPDevice channel_;

  mutable std::mutex scanMutex_;
  int toAnnounce_ = 0;
  int scanRetries_ = 0;
  std::atomic<bool> engineClosedLock_{false};
  std::atomic<bool> recoverySearch_{false};
  std::atomic<ROVA_HANDLE> recoveryFound_{0};
};

class CRovaReceiver : public CReceiver {
 public:
  CRovaReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId,
                int familyCode = 4);
  ROVASTATUS UnpairIndex(uint8_t index) override;

 protected:
  const char* NameFormat() const override { return "Tessel receiver [%d]"; }
  NameFamily NameCounter() const override;
  bool ReadsSerial() const override { return true; }
  const char* IntakeFormat() const override { return "RCV Spontaneous: %s"; }
  void OnOtherNotification(const std::vector<uint8_t>& report) override;
};

class CRovaGamingReceiver final : public CRovaReceiver {
 public:
  CRovaGamingReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId);

 protected:
  const char* NameFormat() const override { return "Gaming Tessel receiver [%d]"; }
};

class CTrineReceiver final : public CReceiver {
 public:
  CTrineReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId,
                 int familyCode);
  ROVASTATUS UnpairIndex(uint8_t) override { return ROVA_NOT_SUPPORTED; }

 protected:
  const char* NameFormat() const override;
  NameFamily NameCounter() const override;
  const char* IntakeFormat() const override { return "ProcessSpontaneousRCV Spontaneous: %s"; }
};

class CCorvellReceiver final : public CReceiver {
 public:
  CCorvellReceiver(Engine& engine, std::string key, uint16_t vendorId, uint16_t productId);
  ROVASTATUS UnpairIndex(uint8_t) override { return ROVA_NOT_SUPPORTED; }

 protected:
  const char* NameFormat() const override { return "Corvell receiver [%d]"; }
  NameFamily NameCounter() const override;
  uint8_t LockStatusSubId() const override { return 0x46; }
  const char* IntakeFormat() const override { return "ProcessSpontaneous: RCV Spontaneous: %s"; }
  ROVASTATUS WriteLock(bool open, uint8_t seconds) override;
};

// The four register 0xF1 reads of a firmware version (receivers and register-protocol
// devices); 0xFF bytes read as 0.
ROVASTATUS ReadFirmwareRegisters(CDevice& device, const char* prefix, FirmwareVersion& out);

// The receiver object for a product kind of the product table; nullptr for other kinds.
std::unique_ptr<CReceiver> MakeReceiver(Engine& engine, uint8_t kind, std::string key,
                                        uint16_t vendorId, uint16_t productId);

}  // namespace engine
