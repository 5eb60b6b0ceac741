// The raw report transport of one vendor GATT interface (transport type 4): finds the
// vendor's I/O characteristic, turns each notified value into an input report and writes
// each output report as a characteristic value. No thread of its own: notified values
// arrive on the platform's thread, and so do its Read events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/os/iwin32_system.h"
#include "devio/producer.h"

namespace devio {

class GattBus;
class Win32Bus;

class GattDevice : public IHardwareDevice,
                   public Producer<IHardwareDevice::Write>,
                   public Producer<IHardwareDevice::Read>,
                   public Producer<IHardwareDevice::Connect>,
                   public std::enable_shared_from_this<GattDevice> {
 public:
  static constexpr size_t kReportSize = 20;

  GattDevice(std::shared_ptr<GattBus> bus, std::weak_ptr<Win32Bus> hid_bus,
             std::shared_ptr<IWin32System> system, std::string path);
  ~GattDevice() override;

  bool connected() override { return true; }
  bool open() override;
  void close() override;
  bool write(std::vector<Byte> report, bool blocking) override;
  std::weak_ptr<IHardwareBus> bus() override;
  std::string path() override { return path_; }
  uint16_t pid() override { return pid_.load(); }
  std::string name() override { return {}; }
  int receiver_status() override { return 0; }
  int bus_type() override { return kBluetoothLeGatt; }
  int device_index() override { return 0; }
  int default_timeout() override { return 3000; }
  bool verify_connection_following_timeout() override;
  std::string physical_id() override { return path_; }
  int piece() override { return 2; }
  int pieces_needed() override { return 2; }
  int report_size() override { return static_cast<int>(kReportSize); }

  bool read_enable();
  bool read_register();
  void read_unregister();

 protected:
  bool on_subscribe(IHardwareDevice::Read* s) override;
  void on_unsubscribe(IHardwareDevice::Read* s) override;

 private:
  bool open_locked();
  void close_locked(GattHandle& handle, std::vector<uint64_t>& registrations);
  static void release(const std::shared_ptr<IWin32System>& system, GattHandle& handle,
                      std::vector<uint64_t>& registrations);
  bool discover_locked();
  bool read_enable_locked();
  bool read_register_locked();
  void on_value(uint16_t characteristic, const std::vector<uint8_t>& value);
  void produce_write(const std::vector<Byte>& report, ErrorCode err, uint32_t sys);

  const std::weak_ptr<GattBus> bus_;
  const std::weak_ptr<Win32Bus> hid_bus_;
  const std::shared_ptr<IWin32System> system_;
  const std::string path_;
  std::atomic<uint16_t> pid_{0};
  std::atomic<bool> destructed_{false};

  // Open, close and write are serialised by their callers; the lock keeps the fields whole
  // against a Read subscription arriving meanwhile. Never held while a value callback is
  // being unregistered, since that waits for a running callback.
  std::recursive_mutex mutex_;
  GattHandle handle_;
  bool open_ = false;
  bool reads_wanted_ = false;
  bool gatt_info_read_ = false;
  std::vector<uint16_t> io_characteristics_;
  std::vector<uint16_t> configuration_descriptors_;
  std::atomic<bool> fixed_length_{false};
  bool registrations_active_ = false;
  std::vector<uint64_t> registrations_;
  bool notifications_enabled_ = false;
};

}  // namespace devio
