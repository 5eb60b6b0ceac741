// The raw report transport that every HID, receiver and Bluetooth device implements. The
// implementing object also produces the three events declared here (Producer<Read>, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devio/byte.h"
#include "devio/error_code.h"

namespace devio {

class IHardwareBus;

class IHardwareDevice {
 public:
  class Read {
   public:
    // One report read; remap_index asks the consumer to set byte 1 to 0xFF before decoding;
    // error is the read's system error (0 on success), length the bytes read.
    virtual void onRead(std::vector<Byte> /*report*/, bool /*remap_index*/, unsigned /*error*/,
                        unsigned /*length*/) {}
    virtual ~Read() = default;
  };

  class Write {
   public:
    virtual void onWrite(std::vector<Byte> /*report*/, ErrorCode /*err*/, unsigned /*sys*/) {}
    virtual ~Write() = default;
  };

  class Connect {
   public:
    virtual void onConnect(std::shared_ptr<IHardwareDevice> /*device*/) {}
    virtual void onDisconnect(std::shared_ptr<IHardwareDevice> /*device*/) {}
    virtual ~Connect() = default;
  };

  // Bus types.
  static constexpr int kDirectHid = 0;
  static constexpr int kBehindReceiver = 1;
  static constexpr int kBluetoothClassic = 2;
  static constexpr int kBluetoothLe = 3;
  static constexpr int kBluetoothLeGatt = 4;

  virtual ~IHardwareDevice() = default;
  virtual bool connected() = 0;
  virtual bool open() = 0;  // true when already open
  virtual void close() = 0;
  // blocking: a command that waits for its answer.
  virtual bool write(std::vector<Byte> report, bool blocking) = 0;
  virtual std::weak_ptr<IHardwareBus> bus() = 0;
  virtual std::string path() = 0;
  virtual uint16_t pid() = 0;
  virtual std::string name() = 0;
  virtual int receiver_status() = 0;
  virtual int bus_type() = 0;
  virtual int device_index() = 0;
  virtual void before_synchronous_command() {}
  virtual int default_timeout() { return 3000; }
  virtual int response_token() { return 0; }
  virtual void on_response_matched(int /*token*/) {}
  virtual int hardware_query() { return 0; }
  virtual bool verify_connection_following_timeout() { return true; }
  virtual std::string physical_id() { return path(); }
  virtual int piece() { return 2; }
  virtual int pieces_needed() { return 2; }
  virtual int report_size() { return 20; }
};

}  // namespace devio
