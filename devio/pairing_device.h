// One device as the pairing filter hands it on. A device that is not Bluetooth passes
// straight through and is always connected. A Bluetooth device follows its radio link and
// its pairing: it stays while paired even when its transport is gone (out of range,
// switched off), takes its transport back when it returns, and for Bluetooth LE carries a
// second transport (its monitor) whose reads it hands on too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ibluetooth_device.h"
#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devio {

class PairingBus;

class PairingDevice : public IHardwareDevice,
                      public Subscriber<IHardwareDevice::Read>,
                      public Subscriber<IHardwareDevice::Write>,
                      public Subscriber<IBluetoothDevice::BtConnect>,
                      public Subscriber<IBluetoothDevice::BtFastConnect>,
                      public Subscriber<IBluetoothDevice::BtUnpair>,
                      public Producer<IHardwareDevice::Read>,
                      public Producer<IHardwareDevice::Write>,
                      public Producer<IHardwareDevice::Connect>,
                      public std::enable_shared_from_this<PairingDevice> {
 public:
  // `transport` may be absent (a device known only from the cache); `transport_bus_type`
  // is its bus type (4 for the GATT transport).
  PairingDevice(std::weak_ptr<PairingBus> bus, std::shared_ptr<IHardwareDevice> transport,
                std::string path, uint16_t pid, std::string name,
                std::shared_ptr<IBluetoothDevice> btdev, int transport_bus_type);
  ~PairingDevice() override;

  // ---- IHardwareDevice ----
  bool connected() override;
  bool open() override;
  void close() override;
  bool write(std::vector<Byte> report, bool blocking) override;
  std::weak_ptr<IHardwareBus> bus() override;
  std::string path() override { return path_; }
  uint16_t pid() override { return pid_; }
  std::string name() override;
  int receiver_status() override { return 0; }
  int bus_type() override { return bus_type_; }
  int device_index() override;
  int default_timeout() override;
  void before_synchronous_command() override;
  int response_token() override;
  void on_response_matched(int token) override;
  int hardware_query() override;
  bool verify_connection_following_timeout() override;
  std::string physical_id() override { return path_; }
  int report_size() override;

  // ---- The pairing filter's side ----
  std::shared_ptr<IBluetoothDevice> btdev() const { return btdev_; }
  std::shared_ptr<IHardwareDevice> transport();
  std::shared_ptr<IHardwareDevice> monitor();
  bool blepp() const { return blepp_; }
  std::string radio();
  // A name from the cache, for a device that has none yet.
  void set_name_if_empty(const std::string& name);
  bool add_pairing(const std::string& radio);
  void update_pairing(const std::string& radio);
  bool visible();
  void data_connect(std::shared_ptr<IHardwareDevice> transport);
  void data_disconnect();
  void add_monitor(std::shared_ptr<IHardwareDevice> monitor);
  // Detaches the monitor; returns it (empty when there was none).
  std::shared_ptr<IHardwareDevice> take_monitor();

  // ---- Events ----
  void onRead(std::vector<Byte> report, bool remap_index, unsigned error, unsigned length) override;
  void onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) override;
  void onBtConnect(std::string radio) override;
  void onBtPairingResolve(std::string radio) override;
  void onBtDisconnect() override;
  void onBtFastConnect(std::string radio) override;
  void onBtFastDisconnect() override;
  void onBtUnpair(std::string radio) override;

 protected:
  bool on_subscribe(IHardwareDevice::Read* s) override;
  void on_unsubscribe(IHardwareDevice::Read* s) override;
  bool on_subscribe(IHardwareDevice::Write* s) override;
  bool on_subscribe(IHardwareDevice::Connect* s) override;

 private:
  void produce_connect(bool up);

  const std::weak_ptr<PairingBus> bus_;
  const std::shared_ptr<IBluetoothDevice> btdev_;
  const std::string path_;
  const uint16_t pid_;
  const int bus_type_;
  const bool blepp_;

  // Transports come and go on the run-loop thread while writers and readers use them.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<IHardwareDevice> hwdev_;
  std::shared_ptr<IHardwareDevice> monitor_;
  std::string name_;
  bool name_read_ = false;
  bool opened_ = false;
  bool bt_connected_ = false;
  std::atomic<bool> realtime_bt_connected_{false};
  std::string radio_;
  bool reading_ = false;
  bool logging_writes_ = false;
};

}  // namespace devio
