// One transport for a physical device whose protocol is split over several HID
// collections ("pieces"): a write goes to the first piece large enough for it, and the
// pieces' Read and Write events come out as this device's own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/ihardware_device.h"
#include "devio/producer.h"
#include "devio/subscriber.h"

namespace devio {

class CombinerBus;

class CombinerDevice : public IHardwareDevice,
                       public Subscriber<IHardwareDevice::Read>,
                       public Subscriber<IHardwareDevice::Write>,
                       public Producer<IHardwareDevice::Connect>,
                       public Producer<IHardwareDevice::Read>,
                       public Producer<IHardwareDevice::Write>,
                       public std::enable_shared_from_this<CombinerDevice> {
 public:
  // Made from its first piece; the path is the piece's physical id.
  CombinerDevice(std::weak_ptr<CombinerBus> bus, std::shared_ptr<IHardwareDevice> first_piece);
  ~CombinerDevice() override;

  bool connected() override { return true; }
  bool open() override;
  void close() override;
  bool write(std::vector<Byte> report, bool blocking) override;
  std::weak_ptr<IHardwareBus> bus() override;
  std::string path() override { return path_; }
  uint16_t pid() override { return pid_; }
  std::string name() override { return name_; }
  int receiver_status() override { return 0; }
  int bus_type() override { return 0; }
  int device_index() override { return 0; }
  bool verify_connection_following_timeout() override;

  bool whole();
  // True also when a piece of that bit is present already (the new one is not used).
  bool add_piece(std::shared_ptr<IHardwareDevice> piece);
  // True when no piece is left.
  bool remove_piece(std::shared_ptr<IHardwareDevice> piece);

  // Events of the pieces.
  void onRead(std::vector<Byte> report, bool remap_index, unsigned error, unsigned length) override;
  void onWrite(std::vector<Byte> report, ErrorCode err, unsigned sys) override;

 protected:
  bool on_subscribe(IHardwareDevice::Read* s) override;
  void on_unsubscribe(IHardwareDevice::Read* s) override;
  bool on_subscribe(IHardwareDevice::Write* s) override;

 private:
  using Pieces = std::map<int, std::shared_ptr<IHardwareDevice>>;
  // The pieces as they are now. Every write and open walks them, so they are shared as an
  // immutable snapshot, replaced whenever a piece comes or goes, instead of copied per call.
  std::shared_ptr<const Pieces> pieces() const;
  void publish_pieces_locked();

  const std::weak_ptr<CombinerBus> bus_;
  const std::string path_;
  const uint16_t pid_;
  const std::string name_;
  const int needed_;

  // Pieces change on the run-loop thread while writers and readers use them elsewhere.
  mutable std::mutex mutex_;
  Pieces pieces_;
  std::shared_ptr<const Pieces> snapshot_;
  bool reading_ = false;
  bool logging_writes_ = false;
};

}  // namespace devio
