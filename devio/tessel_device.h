// One wireless device paired to a receiver, as a report transport. It has no transport of
// its own: its reports travel through the receiver's, marked with its device index in
// byte 1. The receiver bus creates it for an occupied slot, hands it the reports addressed
// to that slot and tells it when the radio link comes and goes; its writes go back out
// through the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/ireceiver_attached_device.h"
#include "devio/producer.h"

namespace devio {

class TesselBus;

class TesselDevice : public IHardwareDevice,
                     public Producer<IHardwareDevice::Write>,
                     public Producer<IHardwareDevice::Read>,
                     public Producer<IHardwareDevice::Connect>,
                     public IReceiverAttachedDevice,
                     public std::enable_shared_from_this<TesselDevice> {
 public:
  TesselDevice(std::weak_ptr<TesselBus> bus, int slot_index, uint16_t product_id, bool connected);
  ~TesselDevice() override;

  // ---- IHardwareDevice ----
  bool connected() override { return connected_.load(); }
  // Nothing to open or close: every report travels on the receiver's transport.
  bool open() override { return true; }
  void close() override {}
  // Sends the report with this slot's device index in byte 1.
  bool write(std::vector<Byte> report, bool blocking) override;
  std::weak_ptr<IHardwareBus> bus() override;
  std::string path() override { return path_; }
  uint16_t pid() override { return product_id_; }
  // The name the receiver keeps for the slot, read on first request.
  std::string name() override;
  int receiver_status() override { return receiver_status_.load(); }
  int bus_type() override { return kBehindReceiver; }
  int device_index() override { return slot_index_ + 1; }
  int hardware_query() override;
  bool verify_connection_following_timeout() override;

  // ---- IReceiverAttachedDevice ----
  bool set_software_present() override;
  bool set_slot_configured() override;
  bool clear_software_present() override;

  // ---- Used by the receiver bus ----
  int slot_index() const { return slot_index_; }
  void connect();
  void disconnect();
  void deliver_read(const std::vector<Byte>& report, unsigned error, unsigned length);
  void deliver_write(const std::vector<Byte>& report, ErrorCode err, unsigned sys);
  void set_receiver_status(Byte status) { receiver_status_.store(status); }
  bool disconnected_since_last_write() const { return disconnected_since_last_write_.load(); }

  // Instances alive in the process (for the construction and destruction log lines).
  static int instances();

 protected:
  // A Write subscriber makes the bus follow the receiver transport's writes.
  bool on_subscribe(IHardwareDevice::Write* s) override;

 private:
  std::shared_ptr<TesselBus> bus_or_fail(const char* what);

  const std::weak_ptr<TesselBus> bus_;
  const int slot_index_;
  const uint16_t product_id_;
  const std::string path_;
  std::atomic<bool> connected_;
  std::atomic<bool> disconnected_since_last_write_{false};
  std::atomic<int> receiver_status_{0};

  std::mutex name_mutex_;
  std::string name_;
  bool name_read_ = false;
};

}  // namespace devio
