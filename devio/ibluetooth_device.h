// One paired Bluetooth device, classic (bus type 2) or LE (bus type 3).
#pragma once

#include <memory>
#include <string>

namespace devio {

class IBluetoothBus;

class IBluetoothDevice {
 public:
  class BtConnect {
   public:
    virtual void onBtConnect(std::string /*radio*/) {}
    virtual void onBtPairingResolve(std::string /*radio*/) {}
    virtual void onBtDisconnect() {}
    virtual ~BtConnect() = default;
  };

  class BtFastConnect {
   public:
    virtual void onBtFastConnect(std::string /*radio*/) {}
    virtual void onBtFastDisconnect() {}
    virtual ~BtFastConnect() = default;
  };

  class BtUnpair {
   public:
    virtual void onBtUnpair(std::string /*radio*/) {}
    virtual ~BtUnpair() = default;
  };

  virtual ~IBluetoothDevice() = default;
  virtual bool connected() = 0;
  // The radio through which the device is connected.
  virtual std::string connected_radio(const std::string& hid_path, int bus_type) = 0;
  // Whether the device is still paired; may update `radio`.
  virtual bool verify_pairing(std::string& radio) = 0;
  virtual bool visible(const std::string& radio) = 0;
  virtual int bus_type() = 0;
  virtual std::string name() = 0;
  virtual bool verify_connection_following_timeout() { return true; }
  virtual std::shared_ptr<IBluetoothBus> bus() = 0;
  virtual std::string address() = 0;
};

}  // namespace devio
